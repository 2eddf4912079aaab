// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

namespace oskel::ctl {

/// Exit statuses of oskelctl.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitNotRunning = 3;

/// Runs one command line, without the program's name, once a QCoreApplication exists. Prints what the
/// person asked for on standard output and any error as one line on standard error; returns the exit status.
int run(const QStringList& arguments);

} // namespace oskel::ctl
