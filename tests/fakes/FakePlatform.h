// SPDX-License-Identifier: MIT
#pragma once

#include "fakes/FakeMainLoop.h"
#include "fakes/FakeProcessLauncher.h"
#include "platform/Platform.h"
#include "protocol/Digest.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace oskel::testing {

// Implements the platform services in memory and bundles them, with a main loop and a launcher,
// into one Platform. Public fields are the controls and the records: a test sets what a service
// will answer, lets the model run, then reads what was asked of it. The fakes share no state with
// each other, and nothing here locks, so they belong to one thread.
class FakePowerSource : public PowerSource {
public:
    PowerSourceType type = PowerSourceType::mains;
    PowerSourceType providingPowerSourceType() override { return type; }
};

class FakeThermalMonitor : public ThermalMonitor {
public:
    ThermalState state = ThermalState::nominal;
    ThermalState thermalState() override { return state; }
};

/// Counts begun and ended activities so a test can check they pair up.
class FakeActivityManager : public ActivityManager {
public:
    struct Token : Activity {
        ActivityKind kind;
        std::string reason;
        Token(ActivityKind k, std::string r)
            : kind(k)
            , reason(std::move(r)) {}
    };
    std::unique_ptr<Activity> beginActivity(ActivityKind kind, const std::string& reason) override {
        ++begun;
        lastKind = kind;
        lastReason = reason;
        return std::make_unique<Token>(kind, reason);
    }
    // A null token is not counted as an end. Two begins and one real end leave active() at 1.
    void endActivity(std::unique_ptr<Activity> token) override {
        if (token)
            ++ended;
    }
    int active() const { return begun - ended; }

    int begun = 0;
    int ended = 0;
    // Empty until the first begin; ending an activity leaves it and lastReason as they were.
    std::optional<ActivityKind> lastKind;
    std::string lastReason;
};

class FakeEnvironment : public Environment {
public:
    std::map<std::string, std::string> variables;
    std::optional<std::string> variable(const std::string& name) const override {
        const auto it = variables.find(name);
        // Only a name that is absent gives nullopt; a variable stored with empty text is returned
        // as present.
        return it == variables.end() ? std::nullopt : std::optional(it->second);
    }
};

class FakeUserDirectories : public UserDirectories {
public:
    // The space in the path exposes code that would split or fail to quote it.
    std::string home = "/home/ada smith/.local/share";
    bool known = true; ///< false: the system cannot say where the user's files are
    std::optional<std::string> dataHome() const override {
        return known ? std::optional(home) : std::nullopt;
    }
};

class FakeSha256 : public Sha256 {
public:
    bool fails = false;
    std::optional<std::string> hex(std::string_view bytes) const override {
        return fails ? std::nullopt : protocol::sha256Hex(bytes);
    }
};

/// Files by path; records every read.
class FakeFileReader : public FileReader {
public:
    std::map<std::string, std::string> files;
    std::vector<std::string> reads;
    std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) override {
        // Recorded before the lookup, so reads of missing or oversized files appear too.
        reads.push_back(path);
        const auto it = files.find(path);
        // A file of exactly maxBytes is still read; one byte more gives the same nullopt as a
        // missing file.
        if (it == files.end() || it->second.size() > maxBytes)
            return std::nullopt;
        return it->second;
    }
};

class FakeWorkerLocator : public WorkerLocator {
public:
    std::optional<std::string> path = std::string("/opt/oskel/libexec/OskelWorker/worker/oskel-worker");
    std::optional<std::string> workerExecutable() override { return path; }
};

class FakeFileRevealer : public FileRevealer {
public:
    std::vector<std::string> revealed;
    void reveal(const std::string& path) override { revealed.push_back(path); }
};

/// Every fake, wired into one Platform.
struct FakePlatform {
    std::shared_ptr<FakeMainLoop> loop = std::make_shared<FakeMainLoop>();
    FakeProcessLauncher launcher;
    FakePowerSource power;
    FakeThermalMonitor thermal;
    FakeActivityManager activities;
    FakeEnvironment environment;
    FakeUserDirectories directories;
    FakeFileReader files;
    FakeWorkerLocator locator;
    FakeFileRevealer revealer;
    FakeSha256 sha256;

    // The initializers are positional, so their order must follow Platform's. Tests also change
    // these members after building a model from the result and expect the model to notice, so the
    // FakePlatform has to outlive it.
    Platform platform() {
        return Platform{loop,        launcher, power,   thermal,  activities, environment,
                        directories, files,    locator, revealer, sha256};
    }
};

} // namespace oskel::testing
