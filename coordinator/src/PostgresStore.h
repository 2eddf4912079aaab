// SPDX-License-Identifier: MIT
#pragma once

#include "SqlStore.h"

#include <string>

namespace oskel::coordinator {

/// The store in a PostgreSQL database, shared by any number of coordinators of one effort. A database
/// that cannot be reached makes every call throw StoreUnavailable, and the next call after a pause
/// connects again.
class PostgresStore final : public SqlStore {
public:
    /// `connection` is a libpq connection string or URI. Connects now if it can and `connectNow`, else at
    /// the first call; throws std::runtime_error for a connection string that cannot be read, naming no
    /// part of it.
    explicit PostgresStore(const std::string& connection, bool connectNow = true);
    ~PostgresStore() override;

    /// The database as a person would name it: its name, host or socket, port and user, never a
    /// password.
    std::string name() const;
    /// Why the last try to connect failed; empty while connected.
    std::string fault() const;
};

} // namespace oskel::coordinator
