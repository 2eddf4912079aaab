#include "ui/WorkerView.h"

#include "model/WorkerModel.h"
#include "ui/AccessibleRole.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <utility>

namespace oskel {
namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool changed(std::string& shown, const std::string& value) {
    if (shown == value)
        return false;
    shown = value;
    return true;
}

bool changed(std::int64_t& shown, std::int64_t value) {
    if (shown == value)
        return false;
    shown = value;
    return true;
}

} // namespace

WorkerView::WorkerView(WorkerModel& worker, QWidget* parent)
    : QWidget(parent)
    , worker_(worker) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(rowSpacing);
    // The window takes its size from the content and cannot be resized past it.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    // The window sets no title, so its title bar shows the application's name; screen readers get it too.
    setAccessibleRole(*this, QAccessible::Window);
    setAccessibleName(tr("Oskel Worker"));

    addText(TextStyle::largeTitle, false, false, tr("Oskel Worker"));
    addText(TextStyle::title3, false, false, tr("Contribute training from your Mac."));
    addText(TextStyle::body, true, false,
            tr("Learn useful rules from examples, then share checked results."));

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedWidth(textWidth);
    setAccessibleRole(*divider, QAccessible::Separator);
    stack->addWidget(divider);
    rows_.append(divider);

    status_ = addText(TextStyle::headline, false, false);
    // Found by a screen reader's "read the status bar" at any time, and named by its text.
    setAccessibleRole(*status_, QAccessible::StatusBar);

    // The detail sits in a box that keeps the rows below in place when it is short, and scrolls when it
    // would push them off the screen.
    detail_ = new QLabel;
    detail_->setTextFormat(Qt::PlainText);
    detail_->setWordWrap(true);
    detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    detail_->setFocusPolicy(Qt::StrongFocus);
    detailMeasure_ = std::make_unique<QLabel>();
    detailMeasure_->setTextFormat(detail_->textFormat());
    detailMeasure_->setWordWrap(true);
    detailMeasure_->setAlignment(detail_->alignment());
    detailMeasure_->setTextInteractionFlags(detail_->textInteractionFlags());
    detailBox_ = new QScrollArea(this);
    detailBox_->setFrameShape(QFrame::NoFrame);
    detailBox_->setFocusPolicy(Qt::NoFocus);
    detailBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detailBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The label is sized here rather than by the box, and always to a fixed size: a new text then costs one
    // layout of it, not a layout request that measures it again at other widths.
    detailBox_->setWidgetResizable(false);
    detailBox_->setWidget(detail_);
    detailBox_->setFixedWidth(textWidth);
    stack->addWidget(detailBox_);
    rows_.append(detail_);
    styled_.append({detail_, TextStyle::body});
    styled_.append({detailMeasure_.get(), TextStyle::body});

    auto* counts = new QHBoxLayout;
    counts->setContentsMargins(0, 0, 0, 0);
    counts->setSpacing(countSpacing);
    completed_ = new QLabel(this);
    accepted_ = new QLabel(this);
    for (QLabel* label : {completed_, accepted_}) {
        label->setTextFormat(Qt::PlainText);
        counts->addWidget(label, 0, Qt::AlignVCenter);
        rows_.append(label);
        styled_.append({label, TextStyle::body});
    }
    counts->addStretch(1);
    stack->addLayout(counts);

    sharedRevision_ = addText(TextStyle::body, true, false);
    balance_ = addText(TextStyle::title3Bold, false, false);
    addText(TextStyle::caption, true, false, tr("Last verified balance · Oskel training test ledger"));
    account_ = addText(TextStyle::caption, false, true);
    addText(
        TextStyle::caption, true, false,
        tr("Each new accepted solution earns 1 OSKEL test unit. Oskel operates this test ledger. These units "
           "cannot be transferred, have no cash value, and do not convert to future tokens. VANTRO is a "
           "separate token and exchange."));

    balanced_ = new QCheckBox(tr("Balanced pace (one task every 5 seconds; Light uses 30 seconds)"), this);
    pluggedOnly_ = new QCheckBox(tr("Only while plugged in"), this);
    for (QCheckBox* box : {balanced_, pluggedOnly_}) {
        stack->addWidget(box);
        rows_.append(box);
    }
    // Every flip is written, the person's and an assistive tool's alike (its toggle action emits no
    // clicked); refresh() blocks these while it sets the boxes from the model.
    connect(balanced_, &QCheckBox::toggled, this, [this](bool checked) { worker_.setBalanced(checked); });
    connect(pluggedOnly_, &QCheckBox::toggled, this,
            [this](bool checked) { worker_.setPluggedOnly(checked); });

    coordinator_ = addText(TextStyle::caption, true, true);
    addText(
        TextStyle::caption, true, false,
        tr("Uses electricity and internet data. Sends a random worker credential and the training result. "
           "Oskel checks each update before sharing it with other Macs. Test account IDs and issuance "
           "records are public. The server can see your IP address. Your documents and photos are not "
           "read."));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    // The style's own spacing between buttons, not the rows' spacing a nested layout would inherit.
    buttons->setSpacing(style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
    start_ = new QPushButton(tr("Start contributing"), this);
    pause_ = new QPushButton(tr("Pause"), this);
    save_ = new QPushButton(tr("Save contribution record"), this);
    quit_ = new QPushButton(tr("Quit"), this);
    for (QPushButton* button : {start_, pause_, save_}) {
        buttons->addWidget(button, 0, Qt::AlignVCenter);
        rows_.append(button);
    }
    buttons->addStretch(1);
    buttons->addWidget(quit_, 0, Qt::AlignVCenter);
    rows_.append(quit_);
    stack->addLayout(buttons);

    // Drawn as the default button; Return acts through the shortcut below, which follows Start's state,
    // because a QWidget window has no default-button handling of its own.
    start_->setDefault(true);
    returnKey_ = new QShortcut(this);
    returnKey_->setKeys({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    returnKey_->setContext(Qt::WindowShortcut);
    connect(returnKey_, &QShortcut::activated, start_, &QPushButton::click);

    // Ctrl+Q closes the window, which is how the application quits everywhere else; where the platform names
    // another quit key, that one too.
    QList<QKeySequence> quitKeys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    for (const QKeySequence& keys : QKeySequence::keyBindings(QKeySequence::Quit)) {
        if (!keys.isEmpty() && !quitKeys.contains(keys))
            quitKeys.append(keys);
    }
    auto* quitKey = new QShortcut(this);
    quitKey->setKeys(quitKeys);
    quitKey->setContext(Qt::WindowShortcut);
    connect(quitKey, &QShortcut::activated, this, &QWidget::close);

    connect(start_, &QPushButton::clicked, this, [this] { worker_.start(); });
    connect(pause_, &QPushButton::clicked, this, [this] { worker_.pause(); });
    connect(save_, &QPushButton::clicked, this, [this] { worker_.exportProof(); });
    connect(quit_, &QPushButton::clicked, this, [this] {
        worker_.shutdown();
        QCoreApplication::quit();
    });

    // Down the rows, then along the buttons; texts that cannot be selected take no focus.
    const QList<QWidget*> tabOrder = {detail_, account_, balanced_, pluggedOnly_, coordinator_,
                                      start_,  pause_,   save_,     quit_};
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

    applyTextStyles();

    // Every row starts from what the model holds; later refreshes compare against it.
    shown_ =
        Shown{worker_.status(),         worker_.detail(),      worker_.completed(), worker_.accepted(),
              worker_.sharedRevision(), worker_.testBalance(), worker_.accountId(), worker_.coordinator()};
    status_->setText(fromUtf8(shown_.status));
    status_->setAccessibleName(status_->text());
    detail_->setText(fromUtf8(shown_.detail));
    completed_->setText(tr("Completed: %1").arg(QString::number(shown_.completed)));
    accepted_->setText(tr("Accepted: %1").arg(QString::number(shown_.accepted)));
    sharedRevision_->setText(tr("Shared collection: %1").arg(QString::number(shown_.sharedRevision)));
    balance_->setText(tr("OSKEL test balance: %1").arg(fromUtf8(shown_.testBalance)));
    account_->setText(fromUtf8(shown_.accountId));
    coordinator_->setText(fromUtf8(shown_.coordinator));
    fitAllRows();
    refresh();

    // The signal comes before the value is stored, so the model is read on the next turn of the loop.
    connection_ = worker_.objectWillChange.connect([this] { scheduleRefresh(); });
}

WorkerView::~WorkerView() {
    worker_.objectWillChange.disconnect(connection_);
}

QLabel* WorkerView::addText(TextStyle style, bool secondary, bool selectable, const QString& text) {
    auto* label = new QLabel(text, this);
    // Model texts and translations alike are shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (secondary)
        label->setForegroundRole(QPalette::PlaceholderText);
    if (selectable) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setFocusPolicy(Qt::StrongFocus);
    }
    static_cast<QBoxLayout*>(layout())->addWidget(label);
    rows_.append(label);
    styled_.append({label, style});
    return label;
}

void WorkerView::applyTextStyles() {
    detailHeights_.clear();
    const QFont base = QApplication::font();
    const auto scaled = [&base](double factor, QFont::Weight weight) {
        QFont font = base;
        if (base.pointSizeF() > 0)
            font.setPointSizeF(base.pointSizeF() * factor);
        else
            font.setPixelSize(std::max(1, qRound(base.pixelSize() * factor)));
        font.setWeight(weight);
        return font;
    };
    for (const auto& [widget, style] : styled_) {
        switch (style) {
        case TextStyle::body:
            widget->setFont(base);
            break;
        case TextStyle::largeTitle:
            widget->setFont(scaled(2.0, QFont::Bold));
            break;
        case TextStyle::title3:
            widget->setFont(scaled(1.2, base.weight()));
            break;
        case TextStyle::title3Bold:
            widget->setFont(scaled(1.2, QFont::Bold));
            break;
        case TextStyle::headline:
            widget->setFont(scaled(1.0, QFont::DemiBold));
            break;
        case TextStyle::caption:
            widget->setFont(scaled(0.9, base.weight()));
            break;
        }
    }
}

void WorkerView::scheduleRefresh() {
    if (refreshPending_)
        return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(this, &WorkerView::refresh, Qt::QueuedConnection);
}

void WorkerView::refresh() {
    refreshPending_ = false;
    bool resized = false;

    if (changed(shown_.status, worker_.status())) {
        resized |= showText(status_, fromUtf8(shown_.status));
        status_->setAccessibleName(status_->text());
    }
    const bool detailChanged = changed(shown_.detail, worker_.detail());
    if (detailChanged)
        detail_->setText(fromUtf8(shown_.detail));
    // One arg() each, so an inserted text is never scanned for markers again.
    if (changed(shown_.completed, worker_.completed()))
        resized |= showText(completed_, tr("Completed: %1").arg(QString::number(shown_.completed)));
    if (changed(shown_.accepted, worker_.accepted()))
        resized |= showText(accepted_, tr("Accepted: %1").arg(QString::number(shown_.accepted)));
    if (changed(shown_.sharedRevision, worker_.sharedRevision()))
        resized |= showText(sharedRevision_,
                            tr("Shared collection: %1").arg(QString::number(shown_.sharedRevision)));
    if (changed(shown_.testBalance, worker_.testBalance()))
        resized |= showText(balance_, tr("OSKEL test balance: %1").arg(fromUtf8(shown_.testBalance)));
    if (changed(shown_.accountId, worker_.accountId()))
        resized |= showText(account_, fromUtf8(shown_.accountId));
    if (changed(shown_.coordinator, worker_.coordinator()))
        resized |= showText(coordinator_, fromUtf8(shown_.coordinator));

    {
        const QSignalBlocker blockBalanced(balanced_);
        const QSignalBlocker blockPluggedOnly(pluggedOnly_);
        balanced_->setChecked(worker_.balanced());
        pluggedOnly_->setChecked(worker_.pluggedOnly());
    }

    // Exactly the rules of the table; a worker in flight is deliberately not part of them.
    const bool running = worker_.running();
    start_->setEnabled(!running && !worker_.coordinator().empty());
    pause_->setEnabled(running);
    save_->setEnabled(!running && worker_.accepted() != 0);
    returnKey_->setEnabled(start_->isEnabled());

    // The room left for the detail changes only when it or another row changed height.
    if (detailChanged || resized || detailBox_->maximumHeight() == QWIDGETSIZE_MAX)
        updateDetailHeight();
}

bool WorkerView::showText(QLabel* label, const QString& text) {
    label->setText(text);
    return fitRow(label);
}

bool WorkerView::fitRow(QLabel* label) {
    // A label of fixed size does not make the window lay itself out again when only its text changes, so
    // a new value costs one small repaint; the layout runs only when a row really changes size.
    const QSize size =
        label->wordWrap() ? QSize(textWidth, label->heightForWidth(textWidth)) : label->sizeHint();
    if (label->minimumSize() == size && label->maximumSize() == size)
        return false;
    label->setFixedSize(size);
    return true;
}

void WorkerView::fitAllRows() {
    for (QWidget* row : std::as_const(rows_)) {
        auto* label = qobject_cast<QLabel*>(row);
        if (label != nullptr && label != detail_)
            fitRow(label);
    }
}

void WorkerView::relayout() {
    fitAllRows();
    updateDetailHeight();
}

void WorkerView::updateDetailHeight() {
    const int full = detailHeightFor(textWidth);
    int box = std::max(detailMinimumHeight, full);
    detailBox_->setFixedHeight(box);
    if (const QScreen* screen = this->screen()) {
        // The title bar and frame are known only once a window manager has framed the shown window.
        const int frame = isVisible() ? std::max(0, frameGeometry().height() - geometry().height()) : 0;
        const int others = sizeHint().height() - box;
        const int room = screen->availableGeometry().height() - frame - others;
        if (box > room) {
            box = std::max(detailMinimumHeight, room);
            detailBox_->setFixedHeight(box);
        }
    }
    if (full <= box) {
        detail_->setFixedSize(textWidth, full);
    } else {
        // The scroll bar takes its width from the text, which then wraps to more lines.
        const int width = textWidth - detailBox_->verticalScrollBar()->sizeHint().width();
        detail_->setFixedSize(width, detailHeightFor(width));
    }
}

int WorkerView::detailHeightFor(int width) {
    constexpr qsizetype remembered = 16;
    const QPair<QString, int> key(detail_->text(), width);
    if (const auto found = detailHeights_.constFind(key); found != detailHeights_.cend())
        return *found;
    if (detailHeights_.size() >= remembered)
        detailHeights_.clear();
    detailMeasure_->setText(key.first);
    const int height = detailMeasure_->heightForWidth(width);
    detailHeights_.insert(key, height);
    return height;
}

void WorkerView::focusFirstButton() {
    for (QPushButton* button : {start_, pause_, save_, quit_}) {
        if (button->isEnabled()) {
            button->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void WorkerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    if (!watchingScreen_ && windowHandle() != nullptr) {
        watchingScreen_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, &WorkerView::relayout);
    }
    // The frame and the screen are final only now.
    QMetaObject::invokeMethod(this, &WorkerView::updateDetailHeight, Qt::QueuedConnection);
    if (!shownOnce_) {
        shownOnce_ = true;
        focusFirstButton();
    }
    if (onAppear_)
        onAppear_();
}

bool WorkerView::event(QEvent* event) {
    if (event->type() == QEvent::ApplicationFontChange) {
        applyTextStyles();
        relayout();
    }
    return QWidget::event(event);
}

} // namespace oskel
