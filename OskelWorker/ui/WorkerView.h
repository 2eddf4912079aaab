#pragma once

#include "model/ChangeSignal.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;

namespace oskel {

class WorkerModel;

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

    /// `worker` must outlive the view.
    explicit WorkerView(WorkerModel& worker, QWidget* parent = nullptr);
    ~WorkerView() override;

    /// Runs each time the window is shown.
    void setOnAppear(std::function<void()> onAppear) { onAppear_ = std::move(onAppear); }

    // The rows and controls, for tests and accessibility checks.
    QLabel* statusLabel() const { return status_; }
    QLabel* detailLabel() const { return detail_; }
    QScrollArea* detailBox() const { return detailBox_; }
    QLabel* completedLabel() const { return completed_; }
    QLabel* acceptedLabel() const { return accepted_; }
    QLabel* sharedRevisionLabel() const { return sharedRevision_; }
    QLabel* balanceLabel() const { return balance_; }
    QLabel* accountLabel() const { return account_; }
    QLabel* coordinatorLabel() const { return coordinator_; }
    QCheckBox* balancedBox() const { return balanced_; }
    QCheckBox* pluggedOnlyBox() const { return pluggedOnly_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* quitButton() const { return quit_; }
    /// Every row and control, top to bottom; the rows of two texts and of buttons as their parts.
    QList<QWidget*> rows() const { return rows_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum class TextStyle { body, largeTitle, title3, title3Bold, headline, caption };

    QLabel* addText(TextStyle style, bool secondary, bool selectable, const QString& text = {});
    void applyTextStyles();
    void scheduleRefresh();
    void refresh();
    bool showText(QLabel* label, const QString& text);
    bool fitRow(QLabel* label);
    void fitAllRows();
    void relayout();
    void updateDetailHeight();
    void focusFirstButton();
    int detailHeightFor(int width);

    WorkerModel& worker_;
    ChangeSignal::Connection connection_;
    bool refreshPending_ = false;
    bool watchingScreen_ = false;
    bool shownOnce_ = false;
    std::function<void()> onAppear_;

    QLabel* status_ = nullptr;
    QLabel* detail_ = nullptr;
    QScrollArea* detailBox_ = nullptr;
    // Never shown: measures the detail, which a label of fixed size would report as at least that size.
    std::unique_ptr<QLabel> detailMeasure_;
    // Measuring lays the whole text out, and tasks show the same few details again and again.
    QHash<QPair<QString, int>, int> detailHeights_;
    QLabel* completed_ = nullptr;
    QLabel* accepted_ = nullptr;
    QLabel* sharedRevision_ = nullptr;
    QLabel* balance_ = nullptr;
    QLabel* account_ = nullptr;
    QLabel* coordinator_ = nullptr;
    QCheckBox* balanced_ = nullptr;
    QCheckBox* pluggedOnly_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* quit_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QList<QWidget*> rows_;
    QList<std::pair<QWidget*, TextStyle>> styled_;

    // What the rows show now, so a refresh touches only the rows whose value changed.
    struct Shown {
        std::string status;
        std::string detail;
        std::int64_t completed = 0;
        std::int64_t accepted = 0;
        std::int64_t sharedRevision = 0;
        std::string testBalance;
        std::string accountId;
        std::string coordinator;
    } shown_;
};

} // namespace oskel
