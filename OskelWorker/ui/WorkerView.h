// SPDX-License-Identifier: MIT
#pragma once

#include "binding/ObservableModel.h"

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QWidget>
#include <functional>
#include <utility>

class QPushButton;
class QScrollArea;
class QShortcut;
class QVBoxLayout;

namespace oskel {

class WorkerModel;
class WrappingCheckBox;
class WrappingText;

/// The one window: shows the model's state, writes the two preferences into it and calls its operations.
/// It holds no state of its own beyond what it last showed. Main thread only.
class WorkerView : public QWidget {
    Q_OBJECT

public:
    /// Content width, and the width texts wrap to inside the insets.
    static constexpr int contentWidth = 620;
    static constexpr int inset = 28;
    static constexpr int textWidth = contentWidth - 2 * inset;
    static constexpr int rowSpacing = 18;
    static constexpr int countSpacing = 40;
    static constexpr int detailMinimumHeight = 44;

    /// `state` must outlive the view; the view calls the operations of its model.
    explicit WorkerView(ObservableModel& state, QWidget* parent = nullptr);
    ~WorkerView() override;

    /// Runs each time the window is shown.
    void setOnAppear(std::function<void()> onAppear) { onAppear_ = std::move(onAppear); }

    // The rows and controls, for tests and accessibility checks.
    WrappingText* statusLabel() const { return status_; }
    WrappingText* detailLabel() const { return detail_; }
    WrappingText* completedLabel() const { return completed_; }
    WrappingText* acceptedLabel() const { return accepted_; }
    WrappingText* sharedRevisionLabel() const { return sharedRevision_; }
    WrappingText* balanceLabel() const { return balance_; }
    WrappingText* accountLabel() const { return account_; }
    WrappingText* coordinatorLabel() const { return coordinator_; }
    WrappingCheckBox* balancedBox() const { return balanced_; }
    WrappingCheckBox* pluggedOnlyBox() const { return pluggedOnly_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* quitButton() const { return quit_; }
    /// Rows 1 to 16, which scroll as one when the window would be taller than the screen.
    QScrollArea* scrollArea() const { return scroll_; }
    /// Every row and control, top to bottom; the rows of two texts and of buttons as their parts.
    QList<QWidget*> rows() const { return rows_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum class TextStyle { body, largeTitle, title3, title3Bold, headline, caption };

    WrappingText* addText(TextStyle style, bool secondary, bool selectable, const QString& text = {});
    void applyTextStyles();
    void refresh(ObservableModel::Fields fields);
    bool showText(WrappingText* text, const QString& value);
    bool fitRow(QWidget* row);
    void fitAllRows();
    void relayout();
    void fitToScreen();
    /// The height the window manager's frame adds to the window, in points; 0 until it has framed it.
    int frameHeight() const;
    void watchScreen();
    void enableButtons(bool start, bool pause, bool save);
    void focusFirstButton();

    ObservableModel& state_;
    WorkerModel& worker_;
    bool shownOnce_ = false;
    int fittedFrame_ = 0;
    QMetaObject::Connection screenConnection_;
    QMetaObject::Connection availableConnection_;
    std::function<void()> onAppear_;

    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    QWidget* buttonRow_ = nullptr;
    WrappingText* status_ = nullptr;
    WrappingText* detail_ = nullptr;
    WrappingText* completed_ = nullptr;
    WrappingText* accepted_ = nullptr;
    WrappingText* sharedRevision_ = nullptr;
    WrappingText* balance_ = nullptr;
    WrappingText* account_ = nullptr;
    WrappingText* coordinator_ = nullptr;
    WrappingCheckBox* balanced_ = nullptr;
    WrappingCheckBox* pluggedOnly_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* quit_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QList<QWidget*> rows_;
    QList<std::pair<WrappingText*, TextStyle>> styled_;
};

} // namespace oskel
