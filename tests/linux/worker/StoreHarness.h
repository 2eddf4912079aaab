// SPDX-License-Identifier: MIT
#pragma once

// The stores a test's coordinators keep their state in, for tests that run against each engine, and
// what a test's own client of the protocol needs.

#include "WorkerHarness.h"
#include "protocol/coordinator/Credential.h"
#include "protocol/coordinator/Crypto.h"
#include "support/PostgresCluster.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace oskel::testing {

/// The engine a test's coordinators keep their state in.
enum class Engine { sqlite, postgresql };

inline void PrintTo(Engine engine, std::ostream* out) {
    *out << (engine == Engine::sqlite ? "SQLite" : "PostgreSQL");
}

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
}

/// The store of a test's coordinators: the SQLite file in each one's data folder, or a database in a
/// cluster of the test's own, started on first use.
class TestStore {
public:
    explicit TestStore(Engine engine)
        : engine_(engine) {}

    /// The arguments that keep a coordinator's state in the database `name`; nothing for SQLite, whose
    /// file is in the data folder.
    std::vector<std::string> arguments(const std::string& name = "oskel") {
        if (engine_ == Engine::sqlite)
            return {};
        return {"--store", cluster().connection(name)};
    }
    PostgresCluster& cluster() {
        if (!cluster_)
            cluster_ = std::make_unique<PostgresCluster>();
        return *cluster_;
    }

private:
    Engine engine_;
    std::unique_ptr<PostgresCluster> cluster_;
};

/// A fresh worker credential.
inline std::string newCredential() {
    return protocol::toHex(
        protocol::coordinator::randomBytes(protocol::coordinator::credentialBytes).value());
}

inline httplib::Headers bearer(const std::string& credential) {
    return {{"Authorization", "Bearer " + credential}};
}

/// `a` then `b`.
inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace oskel::testing
