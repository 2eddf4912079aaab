// SPDX-License-Identifier: MIT
#pragma once

#include "SqlStore.h"

#include <string>

namespace oskel::coordinator {

/// The store in one SQLite file: the embedded engine, for one coordinator on one machine.
class SqliteStore final : public SqlStore {
public:
    /// Opens or creates the database; throws std::runtime_error.
    explicit SqliteStore(const std::string& path);
    ~SqliteStore() override;
};

} // namespace oskel::coordinator
