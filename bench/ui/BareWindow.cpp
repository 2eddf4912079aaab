// SPDX-License-Identifier: MIT
// The baseline for the window benchmark: a plain Qt Widgets window with the same 17 rows and the same
// layout as the application's. Given --run, it runs the worker named by $OSKEL_UI_BENCH_BARE_WORKER on the
// application's schedule, one task 5 seconds after the last ended, the plain Qt way: QProcess on the main
// thread, the whole output parsed with QJsonDocument, the rows set from it.

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

// Builds the widgets in one vertical stack, then ties a process and a timer into a loop that
// updates the rows. With --run, the first task starts once the event loop is turning; when the
// worker exits, the finished handler fills the rows from its output and arms the timer, whose
// timeout starts the next run. The buttons and checkboxes take part in the layout alone, so
// without --run the window stays idle. Parsing and painting share the main thread.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    auto* stack = new QVBoxLayout(&window);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(18);
    // The window follows the layout's size hint and cannot be resized by hand; its height changes
    // when a label's text wraps onto a different number of lines.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    // The label is created without a parent; adding it to the stack hands it to the window, which
    // then owns it. The fixed width makes long text wrap: 564 plus the two margins of 28 gives 620
    // pixels across, as long as no other row is wider.
    const auto text = [&](const char* content) {
        auto* label = new QLabel(QString::fromUtf8(content));
        label->setWordWrap(true);
        label->setFixedWidth(564);
        stack->addWidget(label);
        return label;
    };
    text("Oskel Worker");
    text("Contribute training from your Mac.");
    text("Learn useful rules from examples, then share checked results.");
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    stack->addWidget(divider);
    QLabel* status = text("Ready");
    QLabel* detail = text("Help Oskel learn contact cleanup and request routing from examples.");
    auto* counts = new QHBoxLayout;
    counts->setSpacing(40);
    auto* completed = new QLabel("Completed: 0");
    auto* accepted = new QLabel("Accepted: 0");
    counts->addWidget(completed);
    counts->addWidget(accepted);
    counts->addStretch(1);
    stack->addLayout(counts);
    QLabel* shared = text("Shared collection: 0");
    QLabel* balance = text("OSKEL test balance: 0");
    text("Last verified balance \u00B7 Oskel training test ledger");
    QLabel* account = text("Created when you start");
    text("Each new accepted solution earns 1 OSKEL test unit. Oskel operates this test ledger. These units "
         "cannot be transferred, have no cash value, and do not convert to future tokens. VANTRO is a "
         "separate "
         "token and exchange.");
    stack->addWidget(new QCheckBox("Balanced pace (one task every 5 seconds; Light uses 30 seconds)"));
    stack->addWidget(new QCheckBox("Only while plugged in"));
    text("http://127.0.0.1:9");
    text(
        "Uses electricity and internet data. Sends a random worker credential and the training result. Oskel "
        "checks each update before sharing it with other Macs. Test account IDs and issuance records are "
        "public. The server can see your IP address. Your documents and photos are not read.");
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(new QPushButton("Start contributing"));
    buttons->addWidget(new QPushButton("Pause"));
    buttons->addWidget(new QPushButton("Save contribution record"));
    buttons->addStretch(1);
    buttons->addWidget(new QPushButton("Quit"));
    stack->addLayout(buttons);
    window.show();

    QProcess worker;
    // Standard error is discarded at the source, so it does not pile up in the process object's
    // buffer, which nothing here reads.
    worker.setStandardErrorFile(QProcess::nullDevice());
    QTimer pace;
    // One shot, armed again after a run has ended, keeps the timer from starting a run over
    // another: a task of 20 seconds is followed by the next start 25 seconds after its own.
    pace.setSingleShot(true);
    pace.setInterval(5000);
    const QString program = qEnvironmentVariable("OSKEL_UI_BENCH_BARE_WORKER");
    const QStringList arguments = {"--data-dir", qEnvironmentVariable("OSKEL_UI_BENCH_BARE_DATA"),
                                   "--coordinator", qEnvironmentVariable("OSKEL_TEST_COORDINATOR")};
    const auto runTask = [&] {
        status->setText("Training and sending result\u2026");
        worker.start(program, arguments);
    };
    QObject::connect(&pace, &QTimer::timeout, runTask);
    QObject::connect(&worker, &QProcess::finished, [&] {
        const QJsonObject result = QJsonDocument::fromJson(worker.readAllStandardOutput()).object();
        // A missing or non-numeric key reads as 0, and output that does not parse as a JSON object
        // gives an empty one, so the counts then show 0.
        const auto count = [&](const char* key) { return QString::number(result.value(key).toInteger()); };
        completed->setText("Completed: " + count("completed"));
        accepted->setText("Accepted: " + count("accepted"));
        shared->setText("Shared collection: " + count("sharedRevision"));
        balance->setText("OSKEL test balance: " + result.value("balance").toString());
        account->setText(result.value("accountId").toString());
        detail->setText(result.value("status").toString() == "accepted"
                            ? "Your solution passed the checks and joined the shared collection. Your OSKEL "
                              "test balance has been checked."
                            : "Your result is saved.");
        status->setText("Waiting for the next task");
        pace.start();
    });
    // The zero delay queues the first run until exec is processing events, after the window has
    // been shown.
    if (QApplication::arguments().contains("--run"))
        QTimer::singleShot(0, runTask);
    return QApplication::exec();
}
