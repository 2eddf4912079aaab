// The baseline for the window benchmark: a plain Qt Widgets window with the same 17 rows and the same
// layout as the application's, and nothing behind it.

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    auto* stack = new QVBoxLayout(&window);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(18);
    stack->setSizeConstraint(QLayout::SetFixedSize);
    const auto text = [&](const char* content) {
        auto* label = new QLabel(QString::fromUtf8(content));
        label->setWordWrap(true);
        label->setFixedWidth(564);
        stack->addWidget(label);
    };
    text("Oskel Worker");
    text("Contribute training from your Mac.");
    text("Learn useful rules from examples, then share checked results.");
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    stack->addWidget(divider);
    text("Ready");
    text("Help Oskel learn contact cleanup and request routing from examples.");
    auto* counts = new QHBoxLayout;
    counts->setSpacing(40);
    counts->addWidget(new QLabel("Completed: 0"));
    counts->addWidget(new QLabel("Accepted: 0"));
    counts->addStretch(1);
    stack->addLayout(counts);
    text("Shared collection: 0");
    text("OSKEL test balance: 0");
    text("Last verified balance \u00B7 Oskel training test ledger");
    text("Created when you start");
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
    return QApplication::exec();
}
