// SPDX-License-Identifier: MIT
#include "ui/WrappingText.h"

#include "ui/ControlLook.h"

#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextOption>
#include <cmath>

namespace oskel {
namespace {

// Far wider than any screen: the width of a line that never wraps.
constexpr qreal unlimitedWidth = 1e6;

// Presents the widget to assistive tools as read-only text. Each query is answered from the
// widget's own text, cursor and selection, so there is no second copy to keep in step. Requests
// that move the cursor or selection go through select, and are ignored while the text is not
// selectable.
class AccessibleWrappingText : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit AccessibleWrappingText(WrappingText* text)
        : QAccessibleWidget(text, text->role()) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.selectableText = shown()->isSelectable();
        return state;
    }

    // The result is a bare void pointer, so the cast must happen here: with two base classes, the
    // text interface lies at a different address from the object's first base.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // What a screen reader reads and selects: the text itself, offsets as in it.
    void selection(int index, int* start, int* end) const override {
        // There is one selection at most, at index 0; another index, or an empty selection,
        // reports 0 to 0.
        const bool any = index == 0 && selectionCount() == 1;
        *start = any ? shown()->selectionStart() : 0;
        *end = any ? shown()->selectionEnd() : 0;
    }
    int selectionCount() const override {
        return shown()->selectionEnd() > shown()->selectionStart() ? 1 : 0;
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    // Collapses the selection onto the cursor, which stays where it is.
    void removeSelection(int /*index*/) override { setCursorPosition(cursorPosition()); }
    void setSelection(int /*index*/, int start, int end) override {
        if (shown()->isSelectable())
            shown()->select(start, end);
    }
    int cursorPosition() const override { return shown()->cursorPosition(); }
    void setCursorPosition(int position) override {
        if (shown()->isSelectable())
            shown()->select(position, position);
    }
    QString text(QAccessible::Text kind) const override { return QAccessibleWidget::text(kind); }
    QString text(int start, int end) const override {
        // The end is clamped from the start up, so a reversed range gives an empty string. With 10
        // characters, 8 to 20 reads 8 to 10, and 4 to 2 reads nothing.
        start = std::clamp(start, 0, characterCount());
        end = std::clamp(end, start, characterCount());
        return shown()->text().mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(shown()->text().size()); }
    QRect characterRect(int offset) const override {
        const QRect rect = shown()->characterRect(offset);
        return QRect(shown()->mapToGlobal(rect.topLeft()), rect.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        return shown()->offsetAt(shown()->mapFromGlobal(point));
    }
    void scrollToSubstring(int /*start*/, int /*end*/) override {}
    // The text has no attributes to report, so the whole of it is one run.
    QString attributes(int /*offset*/, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    WrappingText* shown() const { return static_cast<WrappingText*>(widget()); }
};

// Qt offers each class name to the installed factories; null means this one does not handle it and
// lets others answer. Qt takes over the interface returned.
QAccessibleInterface* wrappingTextFactory(const QString& className, QObject* object) {
    if (className != QLatin1String(WrappingText::staticMetaObject.className()))
        return nullptr;
    auto* text = qobject_cast<WrappingText*>(object);
    return text != nullptr ? new AccessibleWrappingText(text) : nullptr;
}

} // namespace

qreal layOutWrapped(QTextLayout& layout, const QString& text, const QFont& font, qreal width,
                    const QList<QTextLayout::FormatRange>& formats) {
    // QTextLayout breaks lines only at line separators; the offsets stay those of the text.
    QString lines = text;
    lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(lines);
    layout.setFont(font);
    // Before the lines: setting formats afterwards drops them.
    layout.setFormats(formats);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    // Lines stack from the top: three lines of 18 are placed at 0, 18 and 36, and 54 is returned.
    // createLine gives an invalid line once the text is used up, which ends the loop.
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

WrappingText::WrappingText(QWidget* parent)
    : QWidget(parent) {
    // A local static runs its initializer once, when the first text is constructed, so later
    // widgets do not install the factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(wrappingTextFactory);
        return true;
    }();
    (void)factoryInstalled;
    setFocusPolicy(Qt::NoFocus);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingText::setText(const QString& text) {
    if (text == text_)
        return;
    const QString old = std::exchange(text_, text);
    // The old offsets may lie beyond the end of the new text.
    anchor_ = cursor_ = 0;
    // Must come before the accessibility events: a listener may ask at once where a character
    // lies, and would get the old lines.
    forgetLayout();
    setAccessibleName(text_);
    if (QAccessible::isActive()) {
        QAccessibleTextUpdateEvent event(this, 0, old, text_);
        QAccessible::updateAccessibility(&event);
    }
    update();
}

void WrappingText::setSelectable(bool selectable) {
    selectable_ = selectable;
    setFocusPolicy(selectable ? Qt::StrongFocus : Qt::NoFocus);
    if (selectable)
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
    // Drops the selection and cursor in either direction, so a text that stops being selectable
    // keeps no highlight.
    select(0, 0);
}

int WrappingText::idealWidth() const {
    return idealSize().width();
}

QSize WrappingText::idealSize() const {
    // Laid out apart from the text's own layout, which stays at the width the text is shown at.
    if (!idealSize_.isValid()) {
        QTextLayout layout;
        const qreal height = layOutWrapped(layout, text_, font(), unlimitedWidth);
        qreal widest = 0;
        for (int i = 0; i < layout.lineCount(); ++i)
            widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
        idealSize_ = QSize(static_cast<int>(std::ceil(widest)), static_cast<int>(std::ceil(height)));
    }
    return idealSize_;
}

// Lays out the shared layout_ at the width asked about, which need not be the widget's own; see
// laidOut.
int WrappingText::heightForWidth(int width) const {
    laidOut(width);
    return laidOutHeight_;
}

QSize WrappingText::sizeHint() const {
    return idealSize();
}

// A minimum width of 0 lets a layout squeeze the text as far as it likes, since the lines can
// break anywhere.
QSize WrappingText::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

// The anchor stays put while the cursor moves, and may lie after it: in a text of 5, select(9, 2)
// stores anchor 5 and cursor 2, a selection from 2 to 5. An unchanged pair returns early, so
// dragging within one character neither repaints nor notifies assistive tools.
void WrappingText::select(int anchor, int cursor) {
    const int length = static_cast<int>(text_.size());
    anchor = std::clamp(anchor, 0, length);
    cursor = std::clamp(cursor, 0, length);
    if (anchor == anchor_ && cursor == cursor_)
        return;
    anchor_ = anchor;
    cursor_ = cursor;
    update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(this, cursor_);
        QAccessible::updateAccessibility(&moved);
        QAccessibleTextSelectionEvent selected(this, selectionStart(), selectionEnd());
        QAccessible::updateAccessibility(&selected);
    }
}

QRect WrappingText::characterRect(int offset) const {
    const QTextLayout& layout = laidOut(width());
    const QTextLine line = layout.lineForTextPosition(std::clamp(offset, 0, static_cast<int>(text_.size())));
    if (!line.isValid())
        return {};
    const qreal left = line.cursorToX(offset);
    const qreal right =
        offset + 1 < line.textStart() + line.textLength() ? line.cursorToX(offset + 1) : left + 1;
    // In right-to-left text the next offset lies to the left, so the two edges are sorted before
    // they make a rectangle.
    return QRectF(QPointF(std::min(left, right), line.y()),
                  QPointF(std::max(left, right), line.y() + line.height()))
        .toAlignedRect();
}

// A point above or below the text counts as on the first or last line.
int WrappingText::offsetAt(const QPoint& point) const {
    const QTextLayout& layout = laidOut(width());
    if (layout.lineCount() == 0)
        return 0;
    return layout.lineAt(lineIndexAt(point.y())).xToCursor(point.x());
}

// Keeps one layout, for the last width asked for. A size query can leave it at a trial width, so
// code that draws or maps positions must call this with width() first rather than read layout_
// directly. Widths below 1 are laid out as 1 but remembered as asked, so the next equal request
// still matches.
const QTextLayout& WrappingText::laidOut(int width) const {
    if (width != laidOutWidth_) {
        laidOutHeight_ =
            static_cast<int>(std::ceil(layOutWrapped(layout_, text_, font(), std::max(1, width))));
        laidOutWidth_ = width;
    }
    return layout_;
}

// No widget has a width of -1, and a default QSize is invalid, so both caches are remade at their
// next use. Needed after a change of text or font.
void WrappingText::forgetLayout() {
    laidOutWidth_ = -1;
    idealSize_ = QSize();
}

// Reads layout_ as it stands, so the caller must have laid it out at the right width. A line ends
// just before its bottom: if the first spans 0 to 20, a y of 20 belongs to the second. The last
// line is not tested, so it takes whatever lies below.
int WrappingText::lineIndexAt(qreal y) const {
    const int last = layout_.lineCount() - 1;
    for (int i = 0; i < last; ++i) {
        if (y < layout_.lineAt(i).rect().bottom())
            return i;
    }
    return std::max(0, last);
}

// Finds where a key takes the cursor, without moving it; -1 means the key is not a movement and
// the caller should pass it on. Control turns character steps into word steps, and Home and End
// into the ends of the whole text.
int WrappingText::moved(int position, int key, Qt::KeyboardModifiers modifiers) const {
    const QTextLayout& layout = laidOut(width());
    const bool words = modifiers.testFlag(Qt::ControlModifier);
    const int length = static_cast<int>(text_.size());
    const QTextLine line = layout.lineForTextPosition(position);
    switch (key) {
    case Qt::Key_Left:
        // The layout steps over whole characters as a reader sees them, so the cursor does not
        // stop inside a surrogate pair or between a letter and its combining mark.
        return layout.previousCursorPosition(position,
                                             words ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
    case Qt::Key_Right:
        return layout.nextCursorPosition(position,
                                         words ? QTextLayout::SkipWords : QTextLayout::SkipCharacters);
    case Qt::Key_Home:
        return words || !line.isValid() ? 0 : line.textStart();
    case Qt::Key_End: {
        if (words || !line.isValid() || line.lineNumber() == layout.lineCount() - 1)
            return length;
        // Before the space or line feed the line ends at, not on the next line.
        const int end = line.textStart() + line.textLength();
        // If "Hello world" breaks after the space, the first line starts at 0 with length 6, and
        // End gives 5. Offset 6 already belongs to the second line.
        return end > line.textStart() && (text_[end - 1].isSpace()) ? end - 1 : end;
    }
    case Qt::Key_Up:
    case Qt::Key_Down: {
        if (!line.isValid())
            return position;
        // Up from the first line goes to the start of the text and Down from the last to its end.
        // Otherwise the cursor keeps its horizontal position: its x on this line is looked up on
        // the target line.
        const int target = line.lineNumber() + (key == Qt::Key_Up ? -1 : 1);
        if (target < 0)
            return 0;
        if (target >= layout.lineCount())
            return length;
        return layout.lineAt(target).xToCursor(line.cursorToX(position));
    }
    default:
        return -1;
    }
}

void WrappingText::copySelection(QClipboard::Mode mode) const {
    // An empty selection leaves the clipboard's present contents alone.
    if (selectionEnd() > selectionStart())
        QGuiApplication::clipboard()->setText(selectedText(), mode);
}

bool WrappingText::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::FontChange:
        forgetLayout();
        // The wrapped height depends on the font, so the parent layout has to ask for sizes again.
        updateGeometry();
        break;
    case QEvent::ShortcutOverride:
        // Copy and Select All belong to the focused text, as in any text field.
        if (selectable_) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Accepting the override makes Qt deliver the keys to keyPressEvent instead of
            // triggering a window shortcut with the same sequence.
            if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll))
                event->accept();
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void WrappingText::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QTextLayout& layout = laidOut(width());
    QList<QTextLayout::FormatRange> selections;
    // The selection is painted as extra formats over the finished lines, so changing it needs a
    // repaint but no new layout.
    if (selectionEnd() > selectionStart()) {
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        QTextLayout::FormatRange range;
        range.start = selectionStart();
        range.length = selectionEnd() - selectionStart();
        range.format.setBackground(palette().brush(group, QPalette::Highlight));
        range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
        selections.append(range);
    }
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, QPointF(0, 0), selections);
    if (selectable_ && hasFocus()) {
        layout.drawCursor(&painter, QPointF(0, 0), cursor_);
        drawFocusRing(painter, rect(), palette());
    }
}

// Only asks for a repaint; the lines are wrapped anew when painting calls laidOut with the new
// width.
void WrappingText::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}

void WrappingText::mousePressEvent(QMouseEvent* event) {
    if (!selectable_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int at = offsetAt(event->position().toPoint());
    // Shift keeps the old anchor and extends to the click: with the anchor at 3, a click at 9
    // selects 3 to 9. Without it both ends move to the click, which clears the selection.
    select(event->modifiers().testFlag(Qt::ShiftModifier) ? anchor_ : at, at);
    selecting_ = true;
}

void WrappingText::mouseMoveEvent(QMouseEvent* event) {
    // A drag selects only if its press began a selection here.
    if (!selecting_ || !event->buttons().testFlag(Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    select(anchor_, offsetAt(event->position().toPoint()));
}

void WrappingText::mouseReleaseEvent(QMouseEvent* event) {
    if (!selecting_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    selecting_ = false;
    // The primary selection, which a middle click pastes on X11.
    if (QGuiApplication::clipboard()->supportsSelection())
        copySelection(QClipboard::Selection);
}

void WrappingText::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!selectable_ || event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    const int at = offsetAt(event->position().toPoint());
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text_);
    words.setPosition(at);
    // At the first letter of a word, toPreviousBoundary would step back into whatever precedes it,
    // so that position is taken as the start itself. In "one two", offset 4 starts at 4, and
    // offset 5 steps back to 4; both end at 7.
    const bool atStart =
        words.isAtBoundary() && words.boundaryReasons().testFlag(QTextBoundaryFinder::StartOfItem);
    const qsizetype start = atStart ? at : words.toPreviousBoundary();
    // The search backwards moved the finder, so it returns to the click before searching forwards.
    words.setPosition(at);
    const qsizetype end = words.toNextBoundary();
    // The finder gives -1 when no boundary remains on that side; the text's own start or end
    // stands in.
    select(start < 0 ? 0 : static_cast<int>(start),
           end < 0 ? static_cast<int>(text_.size()) : static_cast<int>(end));
    // A double click does not set selecting_, so the release that follows returns early and would
    // not copy the word.
    if (QGuiApplication::clipboard()->supportsSelection())
        copySelection(QClipboard::Selection);
}

void WrappingText::keyPressEvent(QKeyEvent* event) {
    if (!selectable_) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copySelection(QClipboard::Clipboard);
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        select(0, static_cast<int>(text_.size()));
        return;
    }
    // Keys that moved does not know, Tab among them, go to the base class, so focus can still
    // leave the text.
    const int to = moved(cursor_, event->key(), event->modifiers());
    if (to < 0) {
        QWidget::keyPressEvent(event);
        return;
    }
    select(event->modifiers().testFlag(Qt::ShiftModifier) ? anchor_ : to, to);
}

// The caret, the focus ring and the selection's colours depend on focus, so gaining or losing it
// needs a repaint.
void WrappingText::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void WrappingText::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void WrappingText::contextMenuEvent(QContextMenuEvent* event) {
    if (!selectable_) {
        QWidget::contextMenuEvent(event);
        return;
    }
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, [this] { copySelection(QClipboard::Clipboard); });
    // The shortcuts show the keys beside the entries; with the menu closed, keyPressEvent handles
    // them.
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(selectionEnd() > selectionStart());
    QAction* all =
        menu.addAction(tr("Select All"), this, [this] { select(0, static_cast<int>(text_.size())); });
    all->setShortcut(QKeySequence::SelectAll);
    // Blocks until the menu closes, so the menu can live on the stack and its actions run while it
    // still exists.
    menu.exec(event->globalPos());
}

} // namespace oskel
