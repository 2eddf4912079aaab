// SPDX-License-Identifier: MIT
#include "ui/WorkerView.h"

#include "model/WorkerModel.h"
#include "ui/AccessibleRole.h"
#include "ui/AccessibleScrollArea.h"
#include "ui/ControlLook.h"
#include "ui/FlowRow.h"
#include "ui/WrappingCheckBox.h"
#include "ui/WrappingText.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QPainter>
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
#include <array>

namespace oskel {
namespace {

using Field = ObservableModel::Field;

// Fusion draws a focused push button just like the default one, so focus on Start would not show. The
// row draws the window's focus ring around the focused button, in the spacing between the buttons, where
// it neither crosses a button's text nor merges with the default button's outline.
class ButtonRow : public QWidget {
public:
    static constexpr int ringMargin = 3;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        for (QPushButton* button : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->hasFocus()) {
                QPainter painter(this);
                drawFocusRing(painter,
                              button->geometry().adjusted(-ringMargin, -ringMargin, ringMargin, ringMargin),
                              palette());
            }
        }
    }
};

} // namespace

WorkerView::WorkerView(ObservableModel& state, QWidget* parent)
    : QWidget(parent)
    , state_(state)
    , worker_(state.model()) {
    // The window sets no title, so its title bar shows the application's name; screen readers get it too.
    setAccessibleRole(*this, QAccessible::Window);
    setAccessibleName(tr("Oskel Worker"));

    // Rows 1 to 16 scroll as one when the window would be taller than the screen; the buttons stay below.
    auto* window = new QVBoxLayout(this);
    window->setContentsMargins(0, 0, 0, 0);
    // The button row starts with room for the focus ring, which its rows' spacing gives up.
    window->setSpacing(rowSpacing - ButtonRow::ringMargin);
    // The window takes its size from the content and cannot be resized past it.
    window->setSizeConstraint(QLayout::SetFixedSize);
    scroll_ = new QScrollArea(this);
    makeScrollAreaAccessible(*scroll_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content is sized by its rows, each of a fixed size, so a new text costs one layout of that row.
    scroll_->setWidgetResizable(false);
    content_ = new QWidget;
    stack_ = new QVBoxLayout(content_);
    stack_->setContentsMargins(inset, inset, inset, 0);
    stack_->setSpacing(rowSpacing);
    stack_->setSizeConstraint(QLayout::SetFixedSize);

    addText(TextStyle::largeTitle, false, false, tr("Oskel Worker"));
    addText(TextStyle::title3, false, false, tr("Contribute training from your Mac."));
    addText(TextStyle::body, true, false,
            tr("Learn useful rules from examples, then share checked results."));

    auto* divider = new QFrame(content_);
    setAccessibleRole(*divider, QAccessible::Separator);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider->setFixedWidth(textWidth);
    stack_->addWidget(divider);
    rows_.append(divider);

    status_ = new WrappingText(content_);
    // Found by a screen reader's "read the status bar" at any time, and named by its text.
    status_->setRole(QAccessible::StatusBar);
    stack_->addWidget(status_);
    rows_.append(status_);
    styled_.append({status_, TextStyle::headline});
    // Sits at the top of a box of at least 44, so the rows below keep their place when it is short.
    detail_ = addText(TextStyle::body, false, true);

    const int lineSpacing = style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing);
    auto* counts = new FlowRow(textWidth, countSpacing, lineSpacing, false);
    completed_ = new WrappingText(content_);
    accepted_ = new WrappingText(content_);
    for (WrappingText* count : {completed_, accepted_}) {
        counts->addWidget(count);
        rows_.append(count);
        styled_.append({count, TextStyle::body});
    }
    stack_->addLayout(counts);

    sharedRevision_ = addText(TextStyle::body, true, false);
    balance_ = addText(TextStyle::title3Bold, false, false);
    addText(TextStyle::caption, true, false, tr("Last verified balance · Oskel training test ledger"));
    account_ = addText(TextStyle::caption, false, true);
    addText(
        TextStyle::caption, true, false,
        tr("Each new accepted solution earns 1 OSKEL test unit. Oskel operates this test ledger. These units "
           "cannot be transferred, have no cash value, and do not convert to future tokens. VANTRO is a "
           "separate token and exchange."));

    balanced_ = new WrappingCheckBox(tr("&Balanced pace (one task every 5 seconds; Light uses 30 seconds)"),
                                     content_);
    pluggedOnly_ = new WrappingCheckBox(tr("&Only while plugged in"), content_);
    for (WrappingCheckBox* box : {balanced_, pluggedOnly_}) {
        stack_->addWidget(box);
        rows_.append(box);
    }
    // Every flip is written, the person's and an assistive tool's alike (its toggle action emits no
    // clicked); refresh() blocks these while it sets the boxes from the model. The flip is read back at
    // once, so a box the model later sets back within the same turn is set back too.
    connect(balanced_, &QCheckBox::toggled, this, [this](bool checked) {
        worker_.setBalanced(checked);
        state_.refresh();
    });
    connect(pluggedOnly_, &QCheckBox::toggled, this, [this](bool checked) {
        worker_.setPluggedOnly(checked);
        state_.refresh();
    });

    coordinator_ = addText(TextStyle::caption, true, true);
    addText(
        TextStyle::caption, true, false,
        tr("Uses electricity and internet data. Sends a random worker credential and the training result. "
           "Oskel checks each update before sharing it with other Macs. Test account IDs and issuance "
           "records are public. The server can see your IP address. Your documents and photos are not "
           "read."));
    // Styled and filled before the scroll area first sizes the rows, so that no row is laid out in a font or
    // with a text it is never shown in.
    applyTextStyles();

    // Every row starts from what the model holds; later refreshes show only what changed.
    status_->setText(state_.text(Field::status));
    detail_->setText(state_.text(Field::detail));
    completed_->setText(tr("Completed: %1").arg(QString::number(state_.number(Field::completed))));
    accepted_->setText(tr("Accepted: %1").arg(QString::number(state_.number(Field::accepted))));
    sharedRevision_->setText(
        tr("Shared collection: %1").arg(QString::number(state_.number(Field::sharedRevision))));
    balance_->setText(tr("OSKEL test balance: %1").arg(state_.text(Field::testBalance)));
    account_->setText(state_.text(Field::accountId));
    coordinator_->setText(state_.text(Field::coordinator));

    scroll_->setWidget(content_);
    window->addWidget(scroll_);

    // The style's own spacing between buttons, not the rows' spacing a nested layout would inherit. At a
    // font too large for one line the row wraps, Quit still last.
    buttonRow_ = new ButtonRow(this);
    auto* buttons =
        new FlowRow(textWidth, style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing), lineSpacing, true);
    buttons->setContentsMargins(inset, ButtonRow::ringMargin, inset, inset);
    buttonRow_->setLayout(buttons);
    start_ = new QPushButton(tr("&Start contributing"), buttonRow_);
    pause_ = new QPushButton(tr("&Pause"), buttonRow_);
    save_ = new QPushButton(tr("Save contribution &record"), buttonRow_);
    quit_ = new QPushButton(tr("&Quit"), buttonRow_);
    for (QPushButton* button : {start_, pause_, save_, quit_}) {
        buttons->addWidget(button);
        rows_.append(button);
    }
    window->addWidget(buttonRow_);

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
    // Page Up and Page Down scroll the rows from the keyboard, whatever has focus; no row uses those keys.
    for (const auto& [key, action] : {std::pair(Qt::Key_PageUp, QAbstractSlider::SliderPageStepSub),
                                      std::pair(Qt::Key_PageDown, QAbstractSlider::SliderPageStepAdd)}) {
        auto* page = new QShortcut(QKeySequence(key), this);
        page->setContext(Qt::WindowShortcut);
        connect(page, &QShortcut::activated, scroll_,
                [this, action = action] { scroll_->verticalScrollBar()->triggerAction(action); });
    }
    // A row that takes focus out of sight scrolls into it; sideways, nothing is ever hidden.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (now != nullptr && content_->isAncestorOf(now))
            scroll_->ensureWidgetVisible(now, 0, rowSpacing);
        if ((old != nullptr && old->parentWidget() == buttonRow_) ||
            (now != nullptr && now->parentWidget() == buttonRow_))
            buttonRow_->update();
    });

    relayout();
    ObservableModel::Fields controls;
    for (const Field field :
         {Field::balanced, Field::pluggedOnly, Field::canStart, Field::canPause, Field::canSaveRecord})
        controls.set(static_cast<std::size_t>(field));
    refresh(controls);
    connect(&state_, &ObservableModel::changed, this, &WorkerView::refresh);
}

WorkerView::~WorkerView() {
    // QWidget's destructor moves the focus on, and the application would call the handlers above on a view
    // whose own members are gone already.
    disconnect(qApp, nullptr, this, nullptr);
}

WrappingText* WorkerView::addText(TextStyle style, bool secondary, bool selectable, const QString& text) {
    auto* row = new WrappingText(content_);
    row->setText(text);
    if (secondary)
        row->setForegroundRole(QPalette::PlaceholderText);
    row->setSelectable(selectable);
    stack_->addWidget(row);
    rows_.append(row);
    styled_.append({row, style});
    return row;
}

void WorkerView::applyTextStyles() {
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
    for (const auto& [row, style] : styled_) {
        switch (style) {
        case TextStyle::body:
            row->setFont(base);
            break;
        case TextStyle::largeTitle:
            row->setFont(scaled(2.0, QFont::Bold));
            break;
        case TextStyle::title3:
            row->setFont(scaled(1.2, base.weight()));
            break;
        case TextStyle::title3Bold:
            row->setFont(scaled(1.2, QFont::Bold));
            break;
        case TextStyle::headline:
            row->setFont(scaled(1.0, QFont::DemiBold));
            break;
        case TextStyle::caption:
            row->setFont(scaled(0.9, base.weight()));
            break;
        }
    }
}

void WorkerView::refresh(ObservableModel::Fields fields) {
    const auto has = [&fields](Field field) { return fields.test(static_cast<std::size_t>(field)); };
    bool resized = false;

    if (has(Field::status))
        resized |= showText(status_, state_.text(Field::status));
    if (has(Field::detail))
        resized |= showText(detail_, state_.text(Field::detail));
    // One arg() each, so an inserted text is never scanned for markers again.
    if (has(Field::completed))
        resized |=
            showText(completed_, tr("Completed: %1").arg(QString::number(state_.number(Field::completed))));
    if (has(Field::accepted))
        resized |=
            showText(accepted_, tr("Accepted: %1").arg(QString::number(state_.number(Field::accepted))));
    if (has(Field::sharedRevision))
        resized |=
            showText(sharedRevision_,
                     tr("Shared collection: %1").arg(QString::number(state_.number(Field::sharedRevision))));
    if (has(Field::testBalance))
        resized |= showText(balance_, tr("OSKEL test balance: %1").arg(state_.text(Field::testBalance)));
    if (has(Field::accountId))
        resized |= showText(account_, state_.text(Field::accountId));
    if (has(Field::coordinator))
        resized |= showText(coordinator_, state_.text(Field::coordinator));

    if (has(Field::balanced) || has(Field::pluggedOnly)) {
        const QSignalBlocker blockBalanced(balanced_);
        const QSignalBlocker blockPluggedOnly(pluggedOnly_);
        balanced_->setChecked(state_.flag(Field::balanced));
        pluggedOnly_->setChecked(state_.flag(Field::pluggedOnly));
    }

    enableButtons(state_.flag(Field::canStart), state_.flag(Field::canPause),
                  state_.flag(Field::canSaveRecord));

    // The window is laid out again only when a row changed size.
    if (resized)
        fitToScreen();
}

bool WorkerView::showText(WrappingText* text, const QString& value) {
    text->setText(value);
    return fitRow(text);
}

bool WorkerView::fitRow(QWidget* row) {
    // A row of fixed size does not make the window lay itself out again when only its text changes, so a
    // new value costs one small repaint; the layout runs only when a row really changes size.
    // Each row is laid out at the one width it is shown at: a text is laid out anew for each width asked.
    const int width = row == completed_ || row == accepted_
                          ? std::min(textWidth, static_cast<WrappingText*>(row)->idealWidth())
                          : textWidth;
    QSize size(width, row->heightForWidth(width));
    if (row == detail_)
        size.setHeight(std::max(detailMinimumHeight, size.height()));
    if (row->minimumSize() == size && row->maximumSize() == size)
        return false;
    row->setFixedSize(size);
    return true;
}

void WorkerView::fitAllRows() {
    for (QWidget* row : std::as_const(rows_)) {
        if (qobject_cast<WrappingText*>(row) != nullptr || qobject_cast<WrappingCheckBox*>(row) != nullptr)
            fitRow(row);
    }
}

void WorkerView::relayout() {
    fitAllRows();
    fitToScreen();
}

int WorkerView::frameHeight() const {
    if (!isVisible())
        return 0;
    return std::max(0, frameGeometry().height() - geometry().height());
}

void WorkerView::fitToScreen() {
    stack_->activate();
    const int contentHeight = content_->height();
    int room = contentHeight;
    const QScreen* screen = this->screen();
    // The title bar and frame are known only once a window manager has framed the shown window; the window
    // is fitted again when they are (see event()).
    fittedFrame_ = frameHeight();
    if (screen != nullptr)
        room = screen->availableGeometry().height() - fittedFrame_ - layout()->spacing() -
               buttonRow_->sizeHint().height();
    const bool scrolls = contentHeight > room;
    // The scroll bar takes its width from the right inset, never from the texts' column.
    const int bar = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    stack_->setContentsMargins(inset, inset, std::max(0, inset - bar), 0);
    stack_->activate();
    scroll_->setFixedSize(contentWidth, scrolls ? std::max(0, room) : contentHeight);
    if (screen == nullptr || fittedFrame_ == 0)
        return;
    // A window manager places a window taller than the screen at its top, where its bottom then hangs
    // off; once the window has shrunk, the whole frame is moved onto the screen's free area.
    layout()->activate();
    const QRect available = screen->availableGeometry();
    const QRect frame = frameGeometry();
    const int framedHeight = height() + fittedFrame_;
    if (frame.top() + framedHeight - 1 > available.bottom() || frame.top() < available.top())
        move(frame.x(), std::max(available.top(), available.bottom() + 1 - framedHeight));
}

void WorkerView::watchScreen() {
    QWindow* window = windowHandle();
    if (window == nullptr)
        return;
    if (!screenConnection_) {
        screenConnection_ = connect(window, &QWindow::screenChanged, this, [this] {
            watchScreen();
            relayout();
        });
    }
    disconnect(availableConnection_);
    if (QScreen* screen = window->screen())
        availableConnection_ =
            connect(screen, &QScreen::availableGeometryChanged, this, &WorkerView::fitToScreen);
}

void WorkerView::enableButtons(bool start, bool pause, bool save) {
    // Qt hands the focus of a button that disables itself to the next one in the chain, which is Quit when
    // Pause and Save are off too: the next Space would quit. The focus goes instead to the button that does
    // what the person most likely wants next, Pause after Start and Start after Pause; with none enabled it
    // waits on the window itself, where no key does anything, until one is.
    const std::array<std::pair<QPushButton*, bool>, 3> wanted = {
        {{start_, start}, {pause_, pause}, {save_, save}}};
    QWidget* const focused = focusWidget();
    QList<QPushButton*> next;
    if (focused == start_)
        next = {pause_, save_};
    else if (focused == pause_)
        next = {start_, save_};
    else if (focused == save_)
        next = {start_, pause_};
    else if (focused == this)
        next = {start_, pause_, save_};
    for (const auto& [button, enabled] : wanted) {
        if (enabled)
            button->setEnabled(true);
    }
    const auto stays = [&](QWidget* widget) {
        for (const auto& [button, enabled] : wanted) {
            if (button == widget)
                return enabled;
        }
        return widget != this;
    };
    if (!next.isEmpty() && !stays(focused)) {
        const auto target = std::find_if(next.cbegin(), next.cend(), [&](QPushButton* button) {
            return stays(button) && button->isEnabled();
        });
        if (target != next.cend())
            (*target)->setFocus(Qt::OtherFocusReason);
        else
            setFocus(Qt::OtherFocusReason);
    }
    for (const auto& [button, enabled] : wanted) {
        if (!enabled)
            button->setEnabled(false);
    }
    returnKey_->setEnabled(start);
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
    watchScreen();
    // The frame and the screen are final only now.
    QMetaObject::invokeMethod(this, &WorkerView::fitToScreen, Qt::QueuedConnection);
    if (!shownOnce_) {
        shownOnce_ = true;
        focusFirstButton();
    }
    if (onAppear_)
        onAppear_();
}

bool WorkerView::event(QEvent* event) {
    // The base class first: it hands the new font to the buttons and check boxes, which are measured next.
    const bool handled = QWidget::event(event);
    // The row's ring follows the focus, which a window has only while it is active.
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
        buttonRow_->update();
    if (event->type() == QEvent::ApplicationFontChange) {
        applyTextStyles();
        relayout();
    }
    // A window manager frames the window after it is shown and then moves it, so the first move after the
    // frame appears or changes is when the window learns how much of the screen the frame takes.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isVisible() &&
        frameHeight() != fittedFrame_)
        QMetaObject::invokeMethod(this, &WorkerView::fitToScreen, Qt::QueuedConnection);
    return handled;
}

} // namespace oskel
