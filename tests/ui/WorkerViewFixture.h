// SPDX-License-Identifier: MIT
#pragma once

// The window on a fake platform, for the window's tests.

#include "binding/ObservableModel.h"
#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "ui/WorkerView.h"
#include "ui/WrappingCheckBox.h"
#include "ui/WrappingText.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace oskel::testing {

inline constexpr const char* coordinatorUrl = "https://coordinator.test";

class WorkerViewFixture : public ::testing::Test {
protected:
    WorkerViewFixture() { fake.environment.variables["OSKEL_TEST_COORDINATOR"] = coordinatorUrl; }

    WorkerModel& model() {
        if (!model_)
            model_ = std::make_unique<WorkerModel>(fake.platform());
        return *model_;
    }
    ObservableModel& state() {
        if (!state_)
            state_ = std::make_unique<ObservableModel>(model());
        return *state_;
    }
    WorkerView& view() {
        if (!view_)
            view_ = std::make_unique<WorkerView>(state());
        return *view_;
    }

    /// Lets the view take in what the model announced, as the next turn of the loop would.
    static void settle() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    void showActive() {
        view().show();
        QApplication::setActiveWindow(&view());
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    }

    static void clickIndicator(WrappingCheckBox* box) {
        QTest::mouseClick(box, Qt::LeftButton, {}, box->indicatorRect().center());
    }

    int rowY(QWidget* row) const { return row->mapTo(view_.get(), QPoint(0, 0)).y(); }
    QRect rectIn(QWidget* row) const { return QRect(row->mapTo(view_.get(), QPoint(0, 0)), row->size()); }

    FakePlatform fake;
    std::unique_ptr<WorkerModel> model_;
    std::unique_ptr<ObservableModel> state_;
    std::unique_ptr<WorkerView> view_; // after the model and its observable: destroyed first
};

inline QString accessibleName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

inline QString shownText(QWidget* row) {
    if (auto* text = qobject_cast<WrappingText*>(row))
        return text->text();
    // What the person reads: the "&" that marks an Alt shortcut is shown as an underline.
    if (auto* button = qobject_cast<QAbstractButton*>(row))
        return QString(button->text()).remove(QLatin1Char('&'));
    return {};
}

} // namespace oskel::testing
