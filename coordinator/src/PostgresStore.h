// SPDX-License-Identifier: MIT
#pragma once

#include "SqlStore.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace oskel::coordinator {

/// The store in a PostgreSQL database, shared by any number of coordinators of one effort. A database
/// that cannot be reached makes every call throw StoreUnavailable, and the next call after a pause
/// connects again.
class PostgresStore final : public SqlStore {
public:
    /// `connection` is a libpq connection string or URI. Connects now if it can; throws
    /// std::runtime_error for a connection string that cannot be read, naming no part of it.
    explicit PostgresStore(const std::string& connection);
    ~PostgresStore() override;

    /// `count` stores on one database, a connection each, that share what they learn of it: once one
    /// finds its connection gone the others connect again before their next statement rather than
    /// fail a request each, and once one connects again the others may connect at once. The first
    /// connects now, the others when first used.
    static std::vector<std::unique_ptr<PostgresStore>> several(const std::string& connection,
                                                               std::size_t count);

    /// The database as a person would name it: its name, host or socket, port and user, never a
    /// password.
    std::string name() const;
    /// Why the last try to connect failed; empty while connected.
    std::string fault() const;

    struct Reach;

private:
    PostgresStore(const std::string& connection, std::shared_ptr<Reach> reach, bool connectNow);
};

} // namespace oskel::coordinator
