// SPDX-License-Identifier: MIT
#pragma once

#include "SqlStore.h"
#include "StateFolder.h"

#include <string>

namespace oskel::coordinator {

/// The store in one SQLite file: the embedded engine, for one coordinator on one machine.
class SqliteStore final : public SqlStore {
public:
    /// Opens the database `name` of `folder`, or creates it there when there is none; throws
    /// std::runtime_error, with one line that names the file, when it is there but empty, truncated,
    /// damaged or not a coordinator's.
    SqliteStore(const StateFolder& folder, const std::string& name);
    ~SqliteStore() override;
};

} // namespace oskel::coordinator
