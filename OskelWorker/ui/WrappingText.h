// SPDX-License-Identifier: MIT
#pragma once

#include <QAccessible>
#include <QClipboard>
#include <QString>
#include <QTextLayout>
#include <QWidget>
#include <algorithm>

namespace oskel {

/// Lays `text` out in `layout` in lines of at most `width`, breaking at word boundaries and, where a word is
/// longer than a line, anywhere inside it; line feeds break lines and offsets stay those of `text`. Returns
/// the height the lines take. `formats` apply to ranges of `text`.
qreal layOutWrapped(QTextLayout& layout, const QString& text, const QFont& font, qreal width,
                    const QList<QTextLayout::FormatRange>& formats = {});

/// A text that wraps to its width, never runs past it and is never cut: QLabel can wrap only between
/// words. Shows its text verbatim, never as markup; its accessible name is the text. Optionally selectable
/// by mouse and keyboard and then a Tab stop. Main thread only.
class WrappingText : public QWidget {
    Q_OBJECT

public:
    explicit WrappingText(QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

    bool isSelectable() const { return selectable_; }
    void setSelectable(bool selectable);

    /// The accessible role: a label unless set; the status is a status bar. Set it before it is asked.
    QAccessible::Role role() const { return role_; }
    void setRole(QAccessible::Role role) { role_ = role; }

    /// The width of the text on one line, as wide as it would be with no wrapping.
    int idealWidth() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The selection as text offsets; an empty selection sits at the cursor.
    int selectionStart() const { return std::min(anchor_, cursor_); }
    int selectionEnd() const { return std::max(anchor_, cursor_); }
    QString selectedText() const { return text_.mid(selectionStart(), selectionEnd() - selectionStart()); }
    int cursorPosition() const { return cursor_; }
    /// Moves the cursor to `cursor` and selects from `anchor` to it; both are clamped to the text.
    void select(int anchor, int cursor);
    /// Where each character lies, in the widget's coordinates, as laid out at its width.
    QRect characterRect(int offset) const;
    int offsetAt(const QPoint& point) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    /// The text laid out at `width`, made again only when the text, font or width changed.
    const QTextLayout& laidOut(int width) const;
    QSize idealSize() const;
    void forgetLayout();
    int lineIndexAt(qreal y) const;
    int moved(int position, int key, Qt::KeyboardModifiers modifiers) const;
    void copySelection(QClipboard::Mode mode) const;

    QString text_;
    bool selectable_ = false;
    QAccessible::Role role_ = QAccessible::StaticText;
    int anchor_ = 0;
    int cursor_ = 0;
    bool selecting_ = false;

    mutable QTextLayout layout_;
    mutable int laidOutWidth_ = -1;
    mutable int laidOutHeight_ = 0;
    mutable QSize idealSize_;
};

} // namespace oskel
