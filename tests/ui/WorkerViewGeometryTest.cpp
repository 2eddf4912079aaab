// SPDX-License-Identifier: MIT
// The window's geometry at the fonts and scales people use. Qt takes the scale factor only at start, so
// the scale is the process's: CTest runs these cases at scale 1 and again at scale 2.

#include "QtPrinters.h"
#include "WorkerViewFixture.h"

#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <optional>
#include <string>
#include <vector>

namespace oskel::testing {
namespace {

using WorkerViewGeometryTest = WorkerViewFixture;

/// Restores the application font however a case ends.
class FontScope {
public:
    FontScope()
        : original_(QApplication::font()) {}
    ~FontScope() { QApplication::setFont(original_); }
    const QFont& original() const { return original_; }

private:
    QFont original_;
};

TEST_F(WorkerViewGeometryTest, TheColumnHoldsAndTheButtonsStayInViewAtEveryFont) {
    const double scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1").toDouble();
    FontScope fonts;
    showActive();
    ASSERT_DOUBLE_EQ(view().devicePixelRatioF(), scale) << "the scale factor did not apply";
    const QRect available = view().screen()->availableGeometry();
    bool scrolledAtSomeFont = false;

    for (const std::optional<double> points : {std::optional<double>(), std::optional<double>(12),
                                               std::optional<double>(14), std::optional<double>(16)}) {
        QFont font = fonts.original();
        if (points)
            font.setPointSizeF(*points);
        SCOPED_TRACE(points ? std::to_string(*points) + " pt" : std::string("the default font"));
        QApplication::setFont(font);
        settle();
        settle();

        EXPECT_EQ(view().width(), 620);
        EXPECT_LE(view().frameGeometry().height(), available.height()) << "taller than the screen";
        for (QWidget* row : view().rows()) {
            SCOPED_TRACE(shownText(row).toStdString());
            const QRect placed = rectIn(row);
            EXPECT_GE(placed.left(), 28);
            EXPECT_LE(placed.right() + 1, 592);
            // Nothing is cut: each row has at least the size its content needs.
            if (auto* text = qobject_cast<WrappingText*>(row)) {
                EXPECT_LE(text->heightForWidth(text->width()), text->height());
                if (text->width() < 564) {
                    EXPECT_LE(text->idealWidth(), text->width());
                }
            } else if (auto* box = qobject_cast<WrappingCheckBox*>(row)) {
                EXPECT_LE(box->heightForWidth(box->width()), box->height());
                EXPECT_TRUE(box->rect().contains(box->labelRect()));
                EXPECT_EQ(box->width(), 564);
            } else if (auto* button = qobject_cast<QPushButton*>(row)) {
                EXPECT_LE(button->sizeHint().width(), button->width());
                EXPECT_LE(button->sizeHint().height(), button->height());
            }
        }

        // The buttons keep their order, wrapped or not, and Quit ends the last line at the trailing edge.
        const QList<QPushButton*> buttons = {view().startButton(), view().pauseButton(), view().saveButton(),
                                             view().quitButton()};
        for (qsizetype i = 1; i < buttons.size(); ++i) {
            const QRect before = rectIn(buttons[i - 1]);
            const QRect after = rectIn(buttons[i]);
            EXPECT_TRUE(after.top() > before.bottom() ||
                        (after.top() == before.top() && after.left() > before.right()))
                << buttons[i]->text().toStdString() << " is out of order";
        }
        EXPECT_EQ(rectIn(view().quitButton()).right() + 1, 592);
        // Wrapped, the row wraps as a row: Quit shares its line with the button before it.
        EXPECT_EQ(rectIn(view().quitButton()).center().y(), rectIn(view().saveButton()).center().y())
            << "Quit stands alone";
        EXPECT_EQ(rectIn(view().quitButton()).bottom() + 1 + 28, view().height());

        // The indicators grow with the font, and stay beside their labels' first lines.
        for (WrappingCheckBox* box : {view().balancedBox(), view().pluggedOnlyBox()}) {
            const QRect indicator = box->indicatorRect();
            EXPECT_GE(indicator.height(), box->fontMetrics().height() * 3 / 4);
            EXPECT_EQ(indicator.width(), indicator.height());
            EXPECT_LT(indicator.right(), box->labelRect().left());
        }

        // Rows 1 to 16 scroll only when they would make the window taller than the screen.
        QScrollBar* bar = view().scrollArea()->verticalScrollBar();
        const int content = view().scrollArea()->widget()->height();
        const bool scrolls = content > view().scrollArea()->height();
        scrolledAtSomeFont |= scrolls;
        EXPECT_EQ(bar->isVisible(), scrolls);
        if (scrolls) {
            EXPECT_EQ(view().height(),
                      available.height() - (view().frameGeometry().height() - view().height()));
            // The texts' column is never under the scroll bar.
            EXPECT_LE(592, view().scrollArea()->viewport()->width());
            // The keyboard scrolls the rows too, and the buttons stay where they are.
            const QRect quit = rectIn(view().quitButton());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown);
            EXPECT_GT(bar->value(), 0);
            EXPECT_EQ(rectIn(view().quitButton()), quit);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
            EXPECT_EQ(bar->value(), 0);
        } else {
            EXPECT_EQ(rowY(view().rows()[0]), 28);
        }
        for (QPushButton* button : buttons) {
            EXPECT_FALSE(button->visibleRegion().isEmpty())
                << button->text().toStdString() << " is out of view";
        }
    }
    if (scale >= 2) {
        EXPECT_TRUE(scrolledAtSomeFont) << "a 1280 x 1024 screen at scale 2 is shorter than the window";
    }
}

TEST_F(WorkerViewGeometryTest, WordsLongerThanALineWrapInsideTheColumnAndStayVerbatim) {
    const std::string word(300, 'w');
    const std::string host = "https://" + std::string(280, 'h') + ".test";
    const std::string path = "Cannot open /home/person/.local/share/Oskel Worker/" + std::string(64, 'f') +
                             "/a-very-long-folder-name-without-any-break/" + std::string(120, 'x') + ".json";
    struct Case {
        const char* name;
        WrappingText* (WorkerView::*row)() const;
        void (WorkerModel::*set)(std::string);
        std::string value;
    };
    const std::vector<Case> table = {
        {"coordinator", &WorkerView::coordinatorLabel, &WorkerModel::setCoordinator, host},
        {"account", &WorkerView::accountLabel, &WorkerModel::setAccountId, word},
        {"detail of one word", &WorkerView::detailLabel, &WorkerModel::setDetail, word},
        {"detail with a long path", &WorkerView::detailLabel, &WorkerModel::setDetail, path},
        {"status", &WorkerView::statusLabel, &WorkerModel::setStatus, word},
    };
    view().show();
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        (model().*c.set)(c.value);
        settle();
        settle();
        WrappingText* text = (view().*c.row)();
        ASSERT_EQ(text->text(), QString::fromStdString(c.value));
        EXPECT_EQ(accessibleName(text), QString::fromStdString(c.value));
        EXPECT_EQ(text->width(), 564);
        EXPECT_GT(text->height(), 2 * text->fontMetrics().height()) << "not wrapped";
        // The end of the text lies inside the column, on the widget.
        const QRect last = text->characterRect(static_cast<int>(c.value.size()) - 1);
        EXPECT_TRUE(text->rect().contains(last)) << "the end is cut off";
        EXPECT_LE(rectIn(text).right() + 1, 592);
        EXPECT_EQ(view().width(), 620);
    }
}

} // namespace
} // namespace oskel::testing
