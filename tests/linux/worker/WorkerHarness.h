// SPDX-License-Identifier: MIT
#pragma once

// Real processes for the worker tests: the oskel-worker and oskel-coordinator executables of this
// build, run on loopback in a temporary folder of their own.

#include "support/ChildProcess.h"
#include "support/TemporaryTree.h"
#include "support/WaitFor.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace oskel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ScratchFolder = TemporaryTree;

inline std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline nlohmann::json readJson(const fs::path& path) {
    const auto text = readFile(path);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
}

/// The permission bits of `path`, 0 when it cannot be read.
inline unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

/// oskel-coordinator on 127.0.0.1, on a free port unless one is given.
class Coordinator {
public:
    Coordinator(const fs::path& data, const fs::path& tasks, std::vector<std::string> extra = {},
                int port = 0)
        : portFile_(data.string() + ".port") {
        fs::remove(portFile_);
        std::vector<std::string> args = {"--port",  std::to_string(port), "--data",      data.string(),
                                         "--tasks", tasks.string(),       "--port-file", portFile_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ =
            std::make_unique<Child>(OSKEL_COORDINATOR_EXE, args, std::map<std::string, std::string>{}, true);
        if (!waitFor([&] { return readFile(portFile_).has_value(); }))
            throw std::runtime_error("the coordinator did not start:\n" + child_->output());
        port_ = std::stoi(*readFile(portFile_));
    }
    int port() const { return port_; }
    /// What it has printed, standard error included.
    std::string log() const { return child_->output(); }
    pid_t pid() const { return child_->pid(); }
    /// Kills it as a crash would, and waits until it is gone.
    void kill() {
        child_->signal(SIGKILL);
        child_->wait(10s);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    /// Stops it the way a person would, and waits until it is gone.
    void stop() {
        child_->signal(SIGTERM);
        if (!child_->wait(10s))
            throw std::runtime_error("the coordinator did not stop");
    }

private:
    fs::path portFile_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

/// Gives the coordinator of `to` the signing key of the one of `from`, before its first start, so that
/// several coordinators of one effort sign alike.
inline void shareSigningKey(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::permissions(to, fs::perms::owner_all);
    fs::copy_file(from / "signing-key.pem", to / "signing-key.pem", fs::copy_options::overwrite_existing);
}

struct WorkerResult {
    int status = -1;
    std::string output;
    nlohmann::json json() const { return nlohmann::json::parse(output, nullptr, false); }
};

inline std::vector<std::string> workerArguments(const fs::path& dataDir, const std::string& coordinator,
                                                bool exportProof) {
    std::vector<std::string> args = {"--data-dir", dataDir.string(), "--coordinator", coordinator};
    if (exportProof)
        args.push_back("--export-proof");
    return args;
}

inline WorkerResult runWorker(const fs::path& dataDir, const std::string& coordinator,
                              const std::map<std::string, std::string>& environment = {},
                              bool exportProof = false) {
    Child child(OSKEL_WORKER_EXE, workerArguments(dataDir, coordinator, exportProof), environment);
    const auto status = child.wait(60s);
    return {status.value_or(-999), child.output()};
}

/// A task set file holding one contact-cleanup task, for runs that must exhaust the set.
inline fs::path writeOneTaskSet(const fs::path& folder) {
    fs::create_directories(folder);
    const nlohmann::json set = {{"tasks",
                                 {{{"id", "emails-lower"},
                                   {"kind", "contact-cleanup"},
                                   {"passThreshold", 0.9},
                                   {"train",
                                    {{{"input", " Ann@Example.COM"}, {"output", "ann@example.com"}},
                                     {{"input", "BOB@EXAMPLE.ORG "}, {"output", "bob@example.org"}},
                                     {{"input", "cy@example.net"}, {"output", "cy@example.net"}}}},
                                   {"check",
                                    {{{"input", "  Dee@Example.com "}, {"output", "dee@example.com"}},
                                     {{"input", "EVE@EXAMPLE.IO"}, {"output", "eve@example.io"}}}}}}}};
    std::ofstream(folder / "one.json") << set.dump();
    return folder;
}

} // namespace oskel::testing
