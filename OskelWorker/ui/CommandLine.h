// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace oskel {

/// What the help names about this machine, worked out by the caller.
struct HelpFacts {
    QString version;
    QString defaultCoordinator;
    /// The data folder of the coordinator in use now.
    QString dataFolder;
};

/// What the command line asks for.
struct CommandLine {
    /// Set when the command line was answered (--help, --version) or refused: the process exits with it.
    std::optional<int> exitStatus;
    /// Qt's -platform and -display values, or empty when not given.
    QString platform;
    QString display;
    /// --headless: no window and no display, the model driven only over the session bus.
    bool headless = false;
    /// --start, with --headless only: the work starts at launch, as `oskelctl start` would start it.
    bool start = false;
};

/// Exit status for a command line the application does not take.
inline constexpr int exitUsage = 2;

/// Reads `arguments` (argv[0] first) before any QApplication exists, printing the help, the version or
/// the error itself. Qt's own options, such as -platform offscreen, pass through for QApplication.
CommandLine readCommandLine(const QStringList& arguments, const HelpFacts& facts);

} // namespace oskel
