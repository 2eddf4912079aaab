// SPDX-License-Identifier: MIT
#include "ui/CommandLine.h"

#include <QCommandLineParser>
#include <cstdio>

namespace oskel {

namespace {

// Qt's standard options, read by QApplication itself; accepted here so that they are not refused.
const char* const qtOptionsWithValue[] = {
    "platform",      "platformpluginpath",
    "platformtheme", "plugin",
    "qmljsdebugger", "qwindowgeometry",
    "geometry",      "qwindowicon",
    "icon",          "qwindowtitle",
    "title",         "session",
    "display",       "name",
    "style",         "stylesheet",
    "dialogs",       "fontengine",
};
// These take no value. A flag listed among the options with a value would swallow the argument
// after it, and the reverse would leave the value behind as a positional argument, which is
// refused.
const char* const qtFlags[] = {"reverse", "widgetcount", "testability", "sync", "nograb", "dograb"};

// Adds no line break, so each text brings its own.
void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

// Each literal is filled in separately, so %1 is the version in the first and the coordinator in
// the last. The last one passes its three values in a single call, so a data folder whose path
// contains "%3" is not itself substituted.
QString helpText(const QCommandLineParser& parser, const HelpFacts& facts) {
    // Qt's own text starts with a usage line that names "<executable_name>" until a QApplication exists.
    QString options = parser.helpText();
    // The added 1 skips the line break, so the text starts at "Options:". If that heading is not
    // found, indexOf gives -1 and the whole text is kept.
    options = options.mid(options.indexOf(QLatin1String("\nOptions:")) + 1);
    return QStringLiteral(
               "Usage: OskelWorker [--headless [--start]] [Qt options]\n"
               "Oskel Worker %1 lends this computer to a shared training effort: one window runs the\n"
               "bundled worker, one task at a time, once \"Start contributing\" is pressed.\n\n")
               .arg(facts.version) +
           options +
           QStringLiteral(
               "\nQt's standard options, such as -platform offscreen, are taken as well.\n\n"
               "Environment:\n"
               "  OSKEL_TEST_COORDINATOR  The coordinator's address; %1 when unset.\n\n"
               "Files:\n"
               "  ${XDG_DATA_HOME:-~/.local/share}/Oskel Worker/<SHA-256 of the coordinator address>/\n"
               "      The data folder, one per coordinator, which the worker writes; now\n"
               "      %2\n\n"
               "One instance runs per session: a second launch brings the first one's window forward.\n"
               "oskelctl controls the running instance from a terminal.\n\n"
               "Exit status: 0 when the application quit or handed over to the running one, 1 without a "
               "graphical desktop\nsession (except with --headless) or when the running instance cannot "
               "take over, %3 for a command line\nit does not take.\n")
               .arg(facts.defaultCoordinator, facts.dataFolder, QString::number(exitUsage));
}

} // namespace

// Registers the options, parses, then settles the outcome in a fixed order: parse error, help,
// version, stray arguments, and --start without --headless. An empty exitStatus in the result
// means that the application should go on to launch.
CommandLine readCommandLine(const QStringList& arguments, const HelpFacts& facts) {
    QCommandLineParser parser;
    // Qt's options have one dash and whole words, like -platform.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral(
            "Run without a window or a display, as the background service that oskelctl controls."));
    const QCommandLineOption start(
        QStringLiteral("start"),
        QStringLiteral(
            "With --headless: start the work at launch, as \"oskelctl start\" does. Without it the "
            "service waits to be told."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(headless);
    parser.addOption(start);
    for (const char* name : qtOptionsWithValue) {
        // The value name is what makes the parser take the next argument as this option's value,
        // so "offscreen" in `-platform offscreen` does not count as a positional argument.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : qtFlags) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    CommandLine command;
    // Returns a copy of `command` with the status set, so a caller can print the problem and leave
    // in one return statement.
    const auto refuse = [&](const QString& problem) {
        print(stderr,
              QStringLiteral("OskelWorker: %1\nRun OskelWorker --help for its options.\n").arg(problem));
        command.exitStatus = exitUsage;
        return command;
    };
    // parse() reports an error by returning false, where process() would end the process itself,
    // and it needs no application object.
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    // Comes before the version and the checks below, so `--help --version` prints only the help,
    // and `--help --start` exits with 0 instead of being refused.
    if (parser.isSet(help)) {
        print(stdout, helpText(parser, facts));
        command.exitStatus = 0;
        return command;
    }
    if (parser.isSet(version)) {
        print(stdout, QStringLiteral("OskelWorker %1\n").arg(facts.version));
        command.exitStatus = 0;
        return command;
    }
    // The program's name is not among the positional arguments. `OskelWorker one two` is refused
    // with "one two" in the message.
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("takes no arguments, but was given \"%1\".")
                          .arg(parser.positionalArguments().join(QLatin1Char(' '))));
    command.platform = parser.value(QStringLiteral("platform"));
    command.display = parser.value(QStringLiteral("display"));
    // Must be set before the --start check, which reads it. A refusal there returns with the
    // fields above already filled in, so exitStatus has to be looked at first.
    command.headless = parser.isSet(headless);
    // The window's work starts only when the person presses Start; only a service is told at launch.
    if (parser.isSet(start) && !command.headless)
        return refuse(QStringLiteral("--start is taken only with --headless."));
    command.start = parser.isSet(start);
    return command;
}

} // namespace oskel
