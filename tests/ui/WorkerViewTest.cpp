// SPDX-License-Identifier: MIT
#include "ui/WorkerView.h"

#include "QtPrinters.h"
#include "WorkerViewFixture.h"
#include "fakes/FakePlatform.h"
#include "model/WorkerModel.h"
#include "model/WorkerTexts.h"
#include "ui/ControlLook.h"
#include "ui/WrappingCheckBox.h"
#include "ui/WrappingText.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFrame>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace oskel::testing {
namespace {

using WorkerViewTest = WorkerViewFixture;

// Walks the accessible tree depth first, a node before its children, and appends each name that is
// not empty. Names may repeat, which does no harm to a caller that only asks whether one is
// present. A null node ends its branch, so the caller need not check the root or a child before
// passing it in.
void collectAccessibleNames(QAccessibleInterface* node, QStringList& names) {
    if (node == nullptr)
        return;
    if (!node->text(QAccessible::Name).isEmpty())
        names.append(node->text(QAccessible::Name));
    for (int i = 0; i < node->childCount(); ++i)
        collectAccessibleNames(node->child(i), names);
}

// The list is compared by position, so a row added, dropped or moved fails here, and the fixed
// indexes that other tests pass to rows() have to move with it. shownText() takes the "&" out of
// button texts, so the labels stand here as they are read.
TEST_F(WorkerViewTest, ShowsEveryRowInOrderWithTheModelsInitialValues) {
    const QStringList expected = {
        "Oskel Worker",
        "Contribute training from your Mac.",
        "Learn useful rules from examples, then share checked results.",
        "", // the divider
        texts::ready,
        texts::welcome,
        "Completed: 0",
        "Accepted: 0",
        "Shared collection: 0",
        "OSKEL test balance: 0",
        "Last verified balance \u00B7 Oskel training test ledger",
        "Created when you start",
        "Each new accepted solution earns 1 OSKEL test unit. Oskel operates this test ledger. These units "
        "cannot be transferred, have no cash value, and do not convert to future tokens. VANTRO is a "
        "separate "
        "token and exchange.",
        "Balanced pace (one task every 5 seconds; Light uses 30 seconds)",
        "Only while plugged in",
        coordinatorUrl,
        "Uses electricity and internet data. Sends a random worker credential and the training result. Oskel "
        "checks each update before sharing it with other Macs. Test account IDs and issuance records are "
        "public. The server can see your IP address. Your documents and photos are not read.",
        "Start contributing",
        "Pause",
        "Save contribution record",
        "Quit",
    };
    // These two values come from the model but stand as literals in the list above. Checked first,
    // a changed default stops the test here and is not mistaken for a fault in the rows.
    ASSERT_EQ(model().testBalance(), "0");
    ASSERT_EQ(model().accountId(), "Created when you start");

    const QList<QWidget*> rows = view().rows();
    QStringList shown;
    for (QWidget* row : rows)
        shown.append(shownText(row));
    EXPECT_EQ(shown, expected);
    // An empty string in the list would also fit an empty text row, since shownText() returns
    // nothing for a widget that is neither a text nor a button. The type and the shape tell that
    // the fourth row really is the line.
    EXPECT_NE(qobject_cast<QFrame*>(rows[3]), nullptr);
    EXPECT_EQ(qobject_cast<QFrame*>(rows[3])->frameShape(), QFrame::HLine);

    // Top to bottom, leading edges aligned, except the right-hand parts of rows 7 and 17.
    view().show();
    // Positions mean something only once the layout has run, and part of that work is posted to
    // the event loop by show().
    settle();
    // Starts below zero so that a first row at any y from 0 up passes the strict comparison.
    int previousY = -1;
    for (QWidget* row : rows) {
        // These four share a line with the row before them, so their top is not lower than the
        // previous one and their left edge is not the column's 28. Start, the first of its line,
        // stays in the check.
        if (row == view().acceptedLabel() || row == view().pauseButton() || row == view().saveButton() ||
            row == view().quitButton())
            continue;
        EXPECT_GT(rowY(row), previousY) << shownText(row).toStdString();
        EXPECT_EQ(row->mapTo(&view(), QPoint(0, 0)).x(), 28) << shownText(row).toStdString();
        previousY = rowY(row);
    }
    EXPECT_FALSE(view().balancedBox()->isChecked());
    EXPECT_TRUE(view().pluggedOnlyBox()->isChecked());
    EXPECT_TRUE(view().windowTitle().isEmpty());
}

// A row can answer with the right name when asked directly and still be out of reach from the
// window. The test therefore looks both ways: it asks each row for its name, and it looks for that
// name in a walk that starts at the window.
TEST_F(WorkerViewTest, EveryRowAndControlIsExposedWithItsVisibleTextAsItsName) {
    view().show();
    settle();
    QStringList exposed;
    collectAccessibleNames(QAccessible::queryAccessibleInterface(&view()), exposed);
    for (QWidget* row : view().rows()) {
        const QString text = shownText(row);
        // The divider has no text, and the walk leaves empty names out, so there is nothing to
        // look for.
        if (text.isEmpty())
            continue;
        EXPECT_EQ(accessibleName(row), text);
        EXPECT_TRUE(exposed.contains(text)) << text.toStdString();
    }

    // Asks for the interface anew at each call, so the flags are those of the moment. Inside this
    // test the name hides the fixture's state(), which view() has already used by then.
    const auto state = [](QWidget* widget) { return QAccessible::queryAccessibleInterface(widget)->state(); };
    EXPECT_TRUE(state(view().pauseButton()).disabled);
    EXPECT_FALSE(state(view().startButton()).disabled);
    EXPECT_TRUE(state(view().pluggedOnlyBox()).checkable);
    EXPECT_TRUE(state(view().pluggedOnlyBox()).checked);
    EXPECT_FALSE(state(view().balancedBox()).checked);
}

// One window lives through the whole table, so each case also tests the change from the case
// before it. A button left over from an earlier state fails in the next row.
TEST_F(WorkerViewTest, ButtonsFollowTheEnablementTableAsTheModelChanges) {
    struct Case {
        const char* name;
        bool running;
        std::string coordinator;
        std::int64_t accepted;
        bool start, pause, save;
    };
    // The rows add up to three rules. Start needs an idle model and a coordinator that is not
    // empty, where three spaces count as not empty. Pause follows running alone. Save needs an
    // idle model and an accepted count above zero, whatever the coordinator: idle with "" and 3
    // gives Start off, Save on.
    const std::vector<Case> table = {
        {"idle, nothing accepted", false, coordinatorUrl, 0, true, false, false},
        {"idle, some accepted", false, coordinatorUrl, 3, true, false, true},
        {"idle, empty coordinator", false, "", 0, false, false, false},
        {"idle, empty coordinator, some accepted", false, "", 3, false, false, true},
        {"idle, blank coordinator", false, "   ", 0, true, false, false},
        {"running", true, coordinatorUrl, 3, false, true, false},
        {"running, nothing accepted", true, coordinatorUrl, 0, false, true, false},
        {"running, empty coordinator", true, "", 3, false, true, false},
        {"idle again", false, coordinatorUrl, 3, true, false, true},
    };
    // Builds the window before the first case, so that the values reach it as changes and not as
    // what it found at construction.
    view();
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // The order matters. Writing the coordinator reloads saved values, so the accepted count
        // has to follow it or the case would lose its number. Running is cleared first and set
        // last, so the other writes happen while the model is idle.
        model().setRunning(false);
        model().setCoordinator(c.coordinator);
        model().setAccepted(c.accepted);
        model().setRunning(c.running);
        // One turn after the four writes: the buttons are judged by the final combination, not by
        // the states passed through on the way.
        settle();
        EXPECT_EQ(view().startButton()->isEnabled(), c.start);
        EXPECT_EQ(view().pauseButton()->isEnabled(), c.pause);
        EXPECT_EQ(view().saveButton()->isEnabled(), c.save);
        EXPECT_TRUE(view().quitButton()->isEnabled());
        EXPECT_TRUE(view().balancedBox()->isEnabled());
        EXPECT_TRUE(view().pluggedOnlyBox()->isEnabled());
    }
}

// Pausing stops the model from running while its worker is still busy. The buttons must go by the
// first fact and not by the second, so Start and Save come back before the worker has ended.
TEST_F(WorkerViewTest, AWorkerInFlightDoesNotChangeTheTable) {
    view().startButton()->click();
    ASSERT_EQ(fake.launcher.launchCount(), 1);
    fake.launcher.finish(0, R"({"status":"accepted","completed":4,"accepted":2,"sharedRevision":9})");
    // Two loops take part. The fake one hands the worker's result to the model, and settle() then
    // lets Qt hand the model's change to the window. The other way round, the window would still
    // show the old counts.
    fake.loop->runPosted();
    settle();
    EXPECT_EQ(view().completedLabel()->text(), "Completed: 4");
    EXPECT_EQ(view().acceptedLabel()->text(), "Accepted: 2");
    EXPECT_EQ(view().sharedRevisionLabel()->text(), "Shared collection: 9");

    // The second task is in flight when the person pauses: the table says idle with accepted work.
    fake.loop->advance(WorkerModel::lightDelay);
    // Moving the fake clock by the delay between tasks is what launches the second worker. Without
    // this check the test could pass with no worker in flight, and prove nothing.
    ASSERT_TRUE(model().workerInFlight());
    view().pauseButton()->click();
    settle();
    EXPECT_EQ(view().statusLabel()->text(), texts::pausing);
    EXPECT_TRUE(view().startButton()->isEnabled());
    // Save is on because the first result left an accepted count of 2.
    EXPECT_TRUE(view().saveButton()->isEnabled());
    EXPECT_FALSE(view().pauseButton()->isEnabled());
}

// Return belongs to Start wherever the focus is: with Quit focused it starts the work and does not
// quit. With an empty coordinator Start is disabled, and the key must then do nothing, neither
// start nor press the focused button.
TEST_F(WorkerViewTest, ReturnStartsOnlyWhileStartIsEnabledWhateverHasFocus) {
    struct Case {
        const char* name;
        std::string coordinator;
        QWidget* (*focus)(WorkerView&);
        Qt::Key key;
        int launches;
    };
    const std::vector<Case> table = {
        {"Start focused", coordinatorUrl, [](WorkerView& v) -> QWidget* { return v.startButton(); },
         Qt::Key_Return, 1},
        {"Quit focused", coordinatorUrl, [](WorkerView& v) -> QWidget* { return v.quitButton(); },
         Qt::Key_Return, 1},
        {"check box focused, keypad Enter", coordinatorUrl,
         [](WorkerView& v) -> QWidget* { return v.balancedBox(); }, Qt::Key_Enter, 1},
        {"selectable text focused", coordinatorUrl,
         [](WorkerView& v) -> QWidget* { return v.coordinatorLabel(); }, Qt::Key_Return, 1},
        {"disabled, Quit focused", "", [](WorkerView& v) -> QWidget* { return v.quitButton(); },
         Qt::Key_Return, 0},
        {"disabled, check box focused", "", [](WorkerView& v) -> QWidget* { return v.pluggedOnlyBox(); },
         Qt::Key_Enter, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Each case gets a platform, model and window of its own, so launches count from zero.
        // They are declared in the order they depend on each other, and so are destroyed window
        // first, platform last.
        FakePlatform platform;
        // Set before the model is built, as the fixture does it, so that the model starts with
        // this case's coordinator.
        platform.environment.variables["OSKEL_TEST_COORDINATOR"] = c.coordinator;
        WorkerModel worker(platform.platform());
        ObservableModel state(worker);
        WorkerView window(state);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QWidget* focus = c.focus(window);
        focus->setFocus();
        // Were the focus refused, the key would be tested from some other place than the case
        // names.
        ASSERT_TRUE(focus->hasFocus());

        QTest::keyClick(focus, c.key);
        settle();
        EXPECT_EQ(platform.launcher.launchCount(), c.launches);
        EXPECT_EQ(worker.running(), c.launches > 0);
        EXPECT_TRUE(window.isVisible());

        // Once running, Start is disabled, so Return does nothing more.
        QTest::keyClick(&window, Qt::Key_Return);
        settle();
        EXPECT_EQ(platform.launcher.launchCount(), c.launches);
        if (c.launches > 0) {
            // Quitting would end the worker in flight, and the fake counts such requests. The
            // window staying visible is not proof enough, so the count is checked as well. It is
            // read only after a launch, since without one there is no worker to ask.
            EXPECT_EQ(*platform.launcher.last().terminations, 0) << "Quit was pressed";
        }
    }
}

// A focused button that turns itself off would let Qt pass the focus along the tab order, where a
// second press of Space could land on Quit. Each case causes such a change, looks where the focus
// went, then presses Space there and checks that nothing quit.
TEST_F(WorkerViewTest, AButtonThatDisablesItselfHandsTheFocusToWhatComesNextNeverToQuit) {
    struct Case {
        const char* name;
        QWidget* (*focus)(WorkerView&);
        std::function<void(WorkerModel&)> change;
        QWidget* (*then)(WorkerView&);
    };
    const auto start = [](WorkerView& v) -> QWidget* { return v.startButton(); };
    const auto pause = [](WorkerView& v) -> QWidget* { return v.pauseButton(); };
    const auto window = [](WorkerView& v) -> QWidget* { return &v; };
    // The first two cases press the focused button itself, while the last two change the model
    // behind it. The focus has to be handed on either way.
    const std::vector<Case> table = {
        {"Start pressed: Pause", start,
         [](WorkerModel&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); }, pause},
        {"Pause pressed: Start", pause,
         [](WorkerModel&) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); }, start},
        {"the work ends by itself: Start", pause, [](WorkerModel& m) { m.pause(); }, start},
        // Nothing to hand over to: the focus waits on the window, where Space does nothing.
        {"Start off with nothing else on: the window", start, [](WorkerModel& m) { m.setCoordinator(""); },
         window},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        platform.environment.variables["OSKEL_TEST_COORDINATOR"] = coordinatorUrl;
        WorkerModel worker(platform.platform());
        ObservableModel state(worker);
        // This local hides the fixture's view() until the loop body ends. After the loop, view()
        // is the fixture's own window again, with its own model.
        WorkerView view(state);
        view.show();
        QApplication::setActiveWindow(&view);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
        // Pause is disabled while the model is idle and could not take the focus, so the cases
        // that begin on it need the work started first.
        if (c.focus(view) == view.pauseButton()) {
            worker.start();
            settle();
        }
        c.focus(view)->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(c.focus(view)->hasFocus());

        c.change(worker);
        settle();
        EXPECT_EQ(QApplication::focusWidget(), c.then(view));
        // Taken after the change and before the second Space, so a difference later can come only
        // from that key press. Zero stands for a case in which nothing was launched.
        const int terminations =
            platform.launcher.launchCount() > 0 ? *platform.launcher.last().terminations : 0;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        settle();
        EXPECT_TRUE(view.isVisible());
        if (platform.launcher.launchCount() > 0) {
            EXPECT_EQ(*platform.launcher.last().terminations, terminations) << "Quit was pressed";
        }
    }

    // Once Start can be pressed again, the waiting focus goes to it.
    showActive();
    view().startButton()->setFocus(Qt::TabFocusReason);
    model().setCoordinator("");
    settle();
    // With the coordinator gone, Start, Pause and Save are all off. Quit is the one button left,
    // and the focus must not go there, so the window itself holds it.
    ASSERT_EQ(QApplication::focusWidget(), &view());
    model().setCoordinator(coordinatorUrl);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), view().startButton());
}

// Checks two things for each control: the shortcut it announces to assistive tools, and, except
// for Quit, that the keys really act.
TEST_F(WorkerViewTest, AltShortcutsReachTheFourButtonsAndTheTwoCheckBoxes) {
    // Gives Save something to save. A disabled button does not answer its shortcut, so with a
    // count of 0 the export would not start.
    model().setAccepted(1);
    showActive();
    settle();
    struct Case {
        QWidget* control;
        Qt::Key key;
        std::function<bool()> done; // what the shortcut did, when it acts in this test
    };
    // The order of the rows matters. Save works only while idle, so it precedes Start, and Pause
    // needs the run that Start began. The check box for mains power begins checked, so its flip
    // shows as false. Quit has no check, and its shortcut is therefore read but not pressed.
    const std::vector<Case> table = {
        {view().balancedBox(), Qt::Key_B, [this] { return model().balanced(); }},
        {view().pluggedOnlyBox(), Qt::Key_O, [this] { return !model().pluggedOnly(); }},
        {view().saveButton(), Qt::Key_R, [this] { return fake.launcher.launchCount() == 1; }},
        {view().startButton(), Qt::Key_S, [this] { return model().running(); }},
        {view().pauseButton(), Qt::Key_P, [this] { return !model().running(); }},
        {view().quitButton(), Qt::Key_Q, nullptr},
    };
    for (const Case& c : table) {
        const QString name = shownText(c.control);
        SCOPED_TRACE(name.toStdString());
        // A screen reader announces the shortcut with the control, and its name stays the text.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.control);
        QAccessibleActionInterface* actions = accessible->actionInterface();
        ASSERT_NE(actions, nullptr);
        // The expected text is made by QKeySequence in its native form, because the same keys are
        // written differently from one platform to another.
        EXPECT_EQ(actions->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
                  QStringList{QKeySequence(Qt::ALT | c.key).toString(QKeySequence::NativeText)});
        EXPECT_EQ(accessible->text(QAccessible::Name), name);
        EXPECT_FALSE(name.contains(QLatin1Char('&')));
        if (!c.done)
            continue;
        // The key goes to the window and not to the control, so it can reach the control only as a
        // shortcut.
        QTest::keyClick(&view(), c.key, Qt::AltModifier);
        settle();
        QTest::qWait(200); // a shortcut clicks the button as it is drawn pressed, once the press has shown
        settle();
        EXPECT_TRUE(c.done());
        // The export ends, so that the work can start.
        if (c.control == view().saveButton()) {
            // Until the fake process ends and its result is delivered, the export is still open,
            // and the next row, Start, would fail.
            fake.launcher.finish(0);
            fake.loop->runPosted();
            settle();
        }
    }
}

// A QDialog closes on Escape by default. This window must not, since a stray key would take a
// running contribution out of sight.
TEST_F(WorkerViewTest, EscapeLeavesTheWindowOpen) {
    showActive();
    QTest::keyClick(&view(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(view().isVisible());
}

TEST_F(WorkerViewTest, EachCheckBoxFlipWritesTheModelAtOnceAlsoWhileRunning) {
    showActive();
    for (bool whileRunning : {false, true}) {
        SCOPED_TRACE(whileRunning ? "running" : "idle");
        if (whileRunning) {
            view().startButton()->click();
            settle();
            ASSERT_TRUE(model().running());
        }
        // The launches and the armed delays are noted before the clicks and compared afterwards.
        // The fake clock does not move in between, so the lists must be equal: a new pace must not
        // rearm a wait that has already begun.
        const int launches = fake.launcher.launchCount();
        const std::vector<double> timers = fake.loop->armedDelays();

        clickIndicator(view().balancedBox());
        // Read before settle(), which is the point of "at once": the click writes the model
        // directly and waits for no turn of the loop.
        EXPECT_TRUE(model().balanced());
        clickIndicator(view().pluggedOnlyBox());
        EXPECT_FALSE(model().pluggedOnly());
        settle();
        EXPECT_TRUE(view().balancedBox()->isChecked());
        EXPECT_FALSE(view().pluggedOnlyBox()->isChecked());

        // The second pair of clicks tests the way back and also restores the starting values,
        // which the next round of the loop relies on.
        clickIndicator(view().balancedBox());
        EXPECT_FALSE(model().balanced());
        clickIndicator(view().pluggedOnlyBox());
        EXPECT_TRUE(model().pluggedOnly());

        // Nothing paused, restarted or rescheduled.
        EXPECT_EQ(model().running(), whileRunning);
        EXPECT_EQ(fake.launcher.launchCount(), launches);
        EXPECT_EQ(fake.loop->armedDelays(), timers);
    }

    // And the boxes follow the model.
    model().setBalanced(true);
    model().setPluggedOnly(false);
    settle();
    EXPECT_TRUE(view().balancedBox()->isChecked());
    EXPECT_FALSE(view().pluggedOnlyBox()->isChecked());
}

// The box and the model follow each other, which could turn into an echo: the model updates the
// box, the box reports a flip, and the model is written again. Counting the model's announcements
// shows such an echo even when the value it writes is the same.
TEST_F(WorkerViewTest, TheAccessibleToggleActionWritesTheModelAndTheModelsValueIsNotWrittenBack) {
    struct Case {
        const char* name;
        WrappingCheckBox* (WorkerView::*box)() const;
        bool (WorkerModel::*value)() const;
        void (WorkerModel::*set)(bool);
    };
    const std::vector<Case> table = {
        {"balanced pace", &WorkerView::balancedBox, &WorkerModel::balanced, &WorkerModel::setBalanced},
        {"only while plugged in", &WorkerView::pluggedOnlyBox, &WorkerModel::pluggedOnly,
         &WorkerModel::setPluggedOnly},
    };
    view().show();
    settle();
    int writes = 0;
    // The callback holds a reference to a local of this test, while the model belongs to the
    // fixture and outlives the test body. The connection has to be cut before the test returns.
    const ChangeSignal::Connection counting = model().objectWillChange.connect([&writes] { ++writes; });
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        QCheckBox* box = (view().*c.box)();
        QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(box)->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        // Taking the present value as the start lets one body serve both boxes: balanced goes
        // false, true, false, and plugged-in goes true, false, true.
        const bool before = (model().*c.value)();

        // What a screen reader, switch access or voice control calls.
        writes = 0;
        actions->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ((model().*c.value)(), !before);
        EXPECT_EQ(writes, 1);
        settle();
        EXPECT_EQ(box->isChecked(), !before);
        EXPECT_EQ(writes, 1) << "the view wrote its own update back";

        // The model changes the box; the box does not write the value back.
        writes = 0;
        (model().*c.set)(before);
        settle();
        // The second turn gives a write that the first one might have posted the time to arrive
        // and be counted.
        settle();
        EXPECT_EQ(box->isChecked(), before);
        EXPECT_EQ(writes, 1) << "the view wrote the model's value back";
    }
    model().objectWillChange.disconnect(counting);
}

TEST_F(WorkerViewTest, TheWindowTheDividerAndTheStatusHaveTheirRolesAndNames) {
    view().show();
    settle();
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&view());
    EXPECT_EQ(window->role(), QAccessible::Window);
    // The window has a name for a screen reader although its title is empty, so the name cannot
    // come from the title and has to be given separately.
    EXPECT_EQ(window->text(QAccessible::Name), "Oskel Worker");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view().rows()[3])->role(), QAccessible::Separator);

    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(view().statusLabel());
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name), texts::ready);
    // The interface fetched before the change is asked again afterwards, so it must read the text
    // live. The percent sign, the tags and the "%1" must come through as they are.
    model().setStatus("Needs attention: 50% <b>%1</b>");
    settle();
    EXPECT_EQ(status->text(QAccessible::Name), "Needs attention: 50% <b>%1</b>");
}

TEST_F(WorkerViewTest, FocusStartsOnTheFirstEnabledButtonAndTabFollowsTheRows) {
    struct Case {
        const char* name;
        std::string coordinator;
        bool acceptedWork;
        QWidget* (*first)(WorkerView&);
    };
    // Together the cases give the preference Start, then Save, then Quit. Pause does not appear,
    // because a window built on an idle model has it disabled.
    const std::vector<Case> table = {
        {"Start enabled", coordinatorUrl, false, [](WorkerView& v) -> QWidget* { return v.startButton(); }},
        {"Start disabled", "", false, [](WorkerView& v) -> QWidget* { return v.quitButton(); }},
        {"Start disabled, a record to save", "", true,
         [](WorkerView& v) -> QWidget* { return v.saveButton(); }},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        platform.environment.variables["OSKEL_TEST_COORDINATOR"] = c.coordinator;
        WorkerModel worker(platform.platform());
        // Has to happen before the window is built, so that Save is already enabled when the
        // window chooses its first focus.
        if (c.acceptedWork)
            worker.setAccepted(2);
        ObservableModel state(worker);
        WorkerView window(state);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_EQ(QApplication::focusWidget(), c.first(window));
    }

    showActive();
    ASSERT_EQ(QApplication::focusWidget(), view().startButton());
    // Pause and Save are disabled, and so skipped.
    const QList<QWidget*> stops = {view().quitButton(),  view().detailLabel(),    view().accountLabel(),
                                   view().balancedBox(), view().pluggedOnlyBox(), view().coordinatorLabel(),
                                   view().startButton()};
    QList<QWidget*> visited;
    // As many presses as there are stops make one full round, so the last one must come back to
    // Start, where it began. An extra stop anywhere would shift the rest of the list.
    for (qsizetype i = 0; i < stops.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.append(QApplication::focusWidget());
    }
    EXPECT_EQ(visited, stops);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), view().coordinatorLabel());

    // Nothing else can take focus from the keyboard: no unnamed or invisible stop.
    for (QWidget* widget : view().findChildren<QWidget*>()) {
        // Pause and Save are exempt because they are real stops once enabled. The whole mask is
        // compared, so a widget that takes focus by click alone does not count.
        if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !stops.contains(widget) &&
            widget != view().pauseButton() && widget != view().saveButton())
            ADD_FAILURE() << widget->metaObject()->className() << " takes focus";
    }
}

// Works on pictures, so it holds whichever way a control draws its focus. Each control is grabbed
// without and with the focus, the pixels that changed clearly are boxed in, and all four sides of
// that box must be drawn. A tint or a single underline would not pass.
TEST_F(WorkerViewTest, FocusIsAClearFrameAroundEveryControl) {
    // Enables Save, so that it can take the focus and be tested. Pause stays disabled in an idle
    // window and is left out.
    model().setAccepted(1);
    showActive();
    settle();
    // Focus moved by the keyboard, after which styles draw it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    const QList<QWidget*> stops = {view().detailLabel(),    view().accountLabel(),     view().balancedBox(),
                                   view().pluggedOnlyBox(), view().coordinatorLabel(), view().startButton(),
                                   view().saveButton(),     view().quitButton()};
    for (QWidget* control : stops) {
        SCOPED_TRACE(shownText(control).toStdString());
        // The unfocused picture needs the focus on some other enabled control. Quit serves for all
        // but itself.
        QWidget* elsewhere = control == view().quitButton() ? view().startButton() : view().quitButton();
        elsewhere->setFocus(Qt::TabFocusReason);
        settle();
        // The control and what lies just around it, where a ring may be drawn.
        const QRect around = rectIn(control).adjusted(-4, -4, 4, 4);
        const QImage unfocused = view().grab(around).toImage();
        control->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_TRUE(control->hasFocus());
        const QImage focused = view().grab(around).toImage();
        // Both pictures are read at the same coordinates below, so they must have the same size.
        ASSERT_EQ(focused.size(), unfocused.size());

        // Where the focus changed a pixel to one that stands out from what was there.
        QRect ring;
        // Compares a pixel with what was there before, not with its neighbours. A change too faint
        // to reach a ratio of 3 is ignored, and so is anything that looks the same in both
        // pictures.
        const auto stands = [&](int x, int y) {
            return contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= 3;
        };
        for (int y = 0; y < focused.height(); ++y) {
            for (int x = 0; x < focused.width(); ++x) {
                // Uniting single pixels grows the smallest rectangle that holds them all. Pixels
                // at (2, 3) and (40, 20) give x from 2 to 40 and y from 3 to 20, a box 39 wide and
                // 18 high.
                if (stands(x, y))
                    ring |= QRect(x, y, 1, 1);
            }
        }
        ASSERT_FALSE(ring.isEmpty()) << "focus does not show";
        EXPECT_GE(ring.height(), control->fontMetrics().height()) << "no frame around the text";
        // A frame: each side of those pixels' bounds is drawn along most of its length, its round corners
        // left out.
        constexpr int corner = 3;
        // True when at least eight tenths of a side is drawn, leaving out 3 pixels at each end. A
        // side of 46 has 40 positions to look at, from 3 to 42, and needs 32 of them.
        const auto drawn = [&](int length, const std::function<bool(int)>& at) {
            int count = 0;
            for (int i = corner; i < length - corner; ++i)
                count += at(i) ? 1 : 0;
            return count >= (length - 2 * corner) * 8 / 10;
        };
        // Looks at the outermost line of pixels and at the one just inside it, with dx and dy
        // pointing inward. A side softened by antialiasing or lying one pixel further in still
        // counts.
        const auto band = [&](int x, int y, int dx, int dy) {
            return stands(x, y) || stands(x + dx, y + dy);
        };
        EXPECT_TRUE(drawn(ring.width(), [&](int i) { return band(ring.left() + i, ring.top(), 0, 1); }))
            << "top";
        EXPECT_TRUE(drawn(ring.width(), [&](int i) { return band(ring.left() + i, ring.bottom(), 0, -1); }))
            << "bottom";
        EXPECT_TRUE(drawn(ring.height(), [&](int i) { return band(ring.left(), ring.top() + i, 1, 0); }))
            << "left";
        EXPECT_TRUE(drawn(ring.height(), [&](int i) { return band(ring.right(), ring.top() + i, -1, 0); }))
            << "right";
    }
}

TEST_F(WorkerViewTest, CheckBoxLabelsAreDrawnBesideTheirIndicators) {
    showActive();
    for (WrappingCheckBox* box : {view().balancedBox(), view().pluggedOnlyBox()}) {
        SCOPED_TRACE(shownText(box).toStdString());
        const QImage image = box->grab().toImage();
        const QRect label = box->labelRect();
        // An empty rectangle would leave the loops below nothing to read, so the failure is
        // reported here with its real cause.
        ASSERT_FALSE(label.isEmpty());
        EXPECT_GT(label.left(), box->indicatorRect().right());
        // Ink in the label's place: pixels that stand out from the window's background as text does.
        const QColor background = box->palette().color(QPalette::Window);
        int inked = 0;
        for (int y = label.top(); y <= label.bottom(); ++y) {
            for (int x = label.left(); x <= label.right(); ++x)
                inked += contrastRatio(image.pixelColor(x, y), background) >= 3 ? 1 : 0;
        }
        // The bar is low on purpose: a label 400 wide needs more than 200 standing pixels over its
        // whole area. That tells drawn text from a blank place without depending on the font.
        EXPECT_GT(inked, label.width() / 2) << "the label is not drawn";
    }
}

// Texts pass through unchanged: no markup is rendered, no entity decoded and no placeholder
// filled. The balance is the sharpest case, since its value is put into a sentence, and a second
// round of QString::arg() would replace the "%1" that the value brought along.
TEST_F(WorkerViewTest, ModelTextsAndInsertedValuesAreShownLiterally) {
    view();
    // German groups digits with points, so a number formatted by the default locale would read
    // 1.234.567. The count must show as 1234567.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The coordinator first: writing it reloads the saved values below.
    model().setCoordinator("https://c.test/%1?q=<b>");
    model().setStatus("<b>50%</b> %1 %lld");
    model().setDetail("%1 %2 %@ <i>not italic</i> &amp;");
    model().setAccountId("<a href=\"x\">%1</a>");
    model().setTestBalance("%1 <b>2</b> %2");
    model().setCompleted(1234567);
    model().setAccepted(-5);
    // The largest 64-bit value would lose its last digits on a detour through a double, and would
    // turn negative or be cut in a narrower integer.
    model().setSharedRevision(std::numeric_limits<std::int64_t>::max());
    settle();
    // Reset only after settle(), because the window builds its texts during that turn. The default
    // locale belongs to the process, so leaving it German would reach the tests that follow.
    QLocale::setDefault(QLocale::c());

    EXPECT_EQ(view().statusLabel()->text(), "<b>50%</b> %1 %lld");
    EXPECT_EQ(view().detailLabel()->text(), "%1 %2 %@ <i>not italic</i> &amp;");
    EXPECT_EQ(view().accountLabel()->text(), "<a href=\"x\">%1</a>");
    EXPECT_EQ(view().coordinatorLabel()->text(), "https://c.test/%1?q=<b>");
    EXPECT_EQ(view().balanceLabel()->text(), "OSKEL test balance: %1 <b>2</b> %2");
    EXPECT_EQ(view().completedLabel()->text(), "Completed: 1234567");
    EXPECT_EQ(view().acceptedLabel()->text(), "Accepted: -5");
    EXPECT_EQ(view().sharedRevisionLabel()->text(), "Shared collection: 9223372036854775807");
    // What a screen reader reads is the same verbatim text.
    for (WrappingText* text : {view().statusLabel(), view().detailLabel(), view().accountLabel(),
                               view().coordinatorLabel(), view().balanceLabel()}) {
        EXPECT_EQ(accessibleName(text), text->text());
    }
}

TEST_F(WorkerViewTest, OnlyTheDetailAccountAndCoordinatorCanBeSelectedAndCopiedVerbatim) {
    // The no-break space and the line break are the characters that a conversion on the way to the
    // clipboard would most easily alter. The tag and the "%1" below check that nothing is
    // interpreted.
    model().setDetail("Cannot open /var/lib/oskel/a\u00A0b: 100% <full>\nsecond line");
    model().setAccountId("acct-\u00E9-%1");
    showActive();
    settle();
    const QList<WrappingText*> selectableRows = {view().detailLabel(), view().accountLabel(),
                                                 view().coordinatorLabel()};
    for (QWidget* row : view().rows()) {
        auto* text = qobject_cast<WrappingText*>(row);
        if (text == nullptr || text->text().isEmpty())
            continue;
        SCOPED_TRACE(text->text().toStdString());
        // A drag across the whole text, by mouse.
        QTest::mousePress(text, Qt::LeftButton, {}, QPoint(0, 1));
        QTest::mouseMove(text, QPoint(text->width() - 1, text->height() - 1));
        QTest::mouseRelease(text, Qt::LeftButton, {}, QPoint(text->width() - 1, text->height() - 1));
        // The other texts must neither show a selection after the drag nor take the focus, since a
        // text that did would add a stop to the tab order.
        if (!selectableRows.contains(text)) {
            EXPECT_TRUE(text->selectedText().isEmpty());
            EXPECT_EQ(text->focusPolicy(), Qt::NoFocus);
            continue;
        }
        // How much a drag selects depends on where the text ends, so here it need only select
        // something. The exact text is checked through the keyboard.
        EXPECT_FALSE(text->selectedText().isEmpty());
        // And by keyboard: what is copied is exactly the model's text.
        QGuiApplication::clipboard()->clear();
        text->setFocus();
        QTest::keyClick(text, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        // The clipboard was emptied for this row, so the text of the row before cannot make the
        // check pass.
        EXPECT_EQ(QGuiApplication::clipboard()->text(), text->text());
        // Ctrl+Home drops the selection and puts the cursor at the start. Two steps with Shift
        // then select two characters, "Ca" for the detail, which shows that the keyboard can also
        // select a part.
        QTest::keyClick(text, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(text, Qt::Key_Right, Qt::ShiftModifier);
        QTest::keyClick(text, Qt::Key_Right, Qt::ShiftModifier);
        EXPECT_EQ(text->selectedText(), text->text().left(2));
    }
    EXPECT_EQ(view().detailLabel()->text(), "Cannot open /var/lib/oskel/a\u00A0b: 100% <full>\nsecond line");
}

// Sizes are compared with each other and with the application font, not with fixed numbers, so the
// order holds whatever font the machine uses.
TEST_F(WorkerViewTest, TextStylesKeepTheirOrderOfEmphasis) {
    const double body = QApplication::font().pointSizeF();
    const double largeTitle = view().rows()[0]->font().pointSizeF();
    const double title3 = view().rows()[1]->font().pointSizeF();
    const double caption = view().accountLabel()->font().pointSizeF();
    EXPECT_GT(largeTitle, title3);
    EXPECT_GT(title3, body);
    EXPECT_GT(body, caption);
    EXPECT_EQ(view().detailLabel()->font().pointSizeF(), body);
    EXPECT_TRUE(view().rows()[0]->font().bold());
    EXPECT_TRUE(view().balanceLabel()->font().bold());
    EXPECT_EQ(view().balanceLabel()->font().pointSizeF(), title3);
    EXPECT_GT(view().statusLabel()->font().weight(), QApplication::font().weight());

    // Secondary rows use the palette's dimmed text colour.
    EXPECT_EQ(view().sharedRevisionLabel()->foregroundRole(), QPalette::PlaceholderText);
    EXPECT_EQ(view().coordinatorLabel()->foregroundRole(), QPalette::PlaceholderText);
    EXPECT_EQ(view().statusLabel()->foregroundRole(), QPalette::WindowText);
}

TEST_F(WorkerViewTest, TheWindowIsExactlyAsWideAsItsContentAndAsTallAsItNeeds) {
    view().show();
    settle();
    EXPECT_EQ(view().width(), 620);
    // Equal minimum and maximum sizes are how a Qt window is fixed. The code that grows the window
    // for a longer text has to move both together.
    EXPECT_EQ(view().minimumSize(), view().maximumSize()) << "the person could resize it";
    for (QWidget* row : view().rows()) {
        if (qobject_cast<WrappingText*>(row) && row != view().completedLabel() &&
            row != view().acceptedLabel()) {
            // 564 is the window's 620 less an inset of 28 on each side.
            EXPECT_LE(row->width(), 564) << shownText(row).toStdString();
        }
    }
    // Quit at the trailing edge, inside the inset.
    EXPECT_EQ(rectIn(view().quitButton()).right() + 1, 620 - 28);
    // Row 7's texts 40 apart.
    EXPECT_EQ(view().acceptedLabel()->x() - view().completedLabel()->geometry().right() - 1, 40);
    EXPECT_EQ(rectIn(view().quitButton()).bottom() + 1 + 28, view().height());
    EXPECT_EQ(rowY(view().rows()[0]), 28);

    // 18 between consecutive rows, the divider and the detail's box included.
    QList<QWidget*> column;
    // Leaves out the widgets that stand to the right of another, so that neighbours in the list
    // are neighbours from top to bottom. Start stands for the whole line of buttons.
    for (QWidget* row : view().rows()) {
        if (row != view().acceptedLabel() && row != view().pauseButton() && row != view().saveButton() &&
            row != view().quitButton())
            column.append(row);
    }
    for (qsizetype i = 1; i < column.size(); ++i) {
        // From the bottom edge of the row above to the top of this one: a row at 28 with a height
        // of 40 ends at 68, so the next must start at 86.
        const int gap = rowY(column[i]) - (rowY(column[i - 1]) + column[i - 1]->height());
        EXPECT_EQ(gap, 18) << "above " << shownText(column[i]).toStdString();
    }

    // The buttons sit the style's standard spacing apart (6 in Fusion), not the rows' 18.
    const int buttonSpacing = view().style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    if (view().style()->name().compare("fusion", Qt::CaseInsensitive) == 0) {
        EXPECT_EQ(buttonSpacing, 6);
    }
    EXPECT_EQ(view().pauseButton()->x() - view().startButton()->geometry().right() - 1, buttonSpacing);
    EXPECT_EQ(view().saveButton()->x() - view().pauseButton()->geometry().right() - 1, buttonSpacing);
}

TEST_F(WorkerViewTest, TheDetailBoxKeepsItsHeightWhenShortAndGrowsTheWindowWhenLong) {
    view().show();
    struct Shape {
        int boxHeight, countsY, windowHeight, windowWidth;
    };
    // Writes a detail, lets the window follow and takes the measures in one step, so the three
    // shapes are comparable. The order of the calls does not matter as long as each one settles
    // before it measures.
    const auto shapeWith = [&](const std::string& detail) {
        model().setDetail(detail);
        settle();
        return Shape{view().detailLabel()->height(), rowY(view().completedLabel()), view().height(),
                     view().width()};
    };
    const Shape empty = shapeWith("");
    const Shape oneLine = shapeWith("Short.");
    std::string paragraph;
    for (int i = 0; i < 20; ++i)
        paragraph += "A long explanation that has to wrap within the width left inside the insets. ";
    const Shape tall = shapeWith(paragraph);

    // 44 is the box's least height. An empty detail and a one-line one both fit in it, so the rows
    // below do not jump when a short message comes or goes.
    EXPECT_EQ(empty.boxHeight, 44);
    EXPECT_EQ(oneLine.boxHeight, 44);
    EXPECT_EQ(oneLine.countsY, empty.countsY) << "the rows below moved";
    EXPECT_GT(tall.boxHeight, 4 * 44);
    // The window takes up exactly what the box gains and no other row changes: a box going from 44
    // to 300 makes the window 256 taller.
    EXPECT_EQ(tall.windowHeight - empty.windowHeight, tall.boxHeight - empty.boxHeight);
    EXPECT_EQ(tall.windowWidth, 620);
    EXPECT_LE(view().detailLabel()->width(), 564);
    // This paragraph is long but still fits the screen, so the window has to grow for it and not
    // fall back on scrolling.
    EXPECT_FALSE(view().scrollArea()->verticalScrollBar()->isVisible());
    EXPECT_EQ(view().detailLabel()->text(), QString::fromStdString(paragraph));
}

// Counts the events of some types that reach the watched widgets.
class EventCounter : public QObject {
public:
    // The counter registers itself as an event filter and does not own the widgets. Qt drops the
    // filter by itself when either side is destroyed.
    explicit EventCounter(QList<QWidget*> widgets) {
        for (QWidget* widget : widgets)
            widget->installEventFilter(this);
    }
    // value() answers 0 for a pair that has not been seen and adds no entry, so a widget without
    // events can be asked about too.
    int count(QObject* widget, QEvent::Type type) const { return counts_.value({widget, type}); }

protected:
    // Qt calls this before the widget gets the event. Returning false lets the event go on, so
    // counting changes nothing in what is counted.
    bool eventFilter(QObject* watched, QEvent* event) override {
        ++counts_[{watched, event->type()}];
        return false;
    }

private:
    QHash<QPair<QObject*, QEvent::Type>, int> counts_;
};

TEST_F(WorkerViewTest, ANewValueRepaintsOnlyItsRowsAndARowThatGrowsResizesTheWindow) {
    view().show();
    // The first show lays the window out and paints it over more than one turn of the loop.
    settle();
    settle();
    QList<QWidget*> watched = view().rows();
    watched.append(&view());
    // Created after the first layout and paint have settled, so the counts start at zero for the
    // change under test.
    EventCounter events(watched);

    // A task's result: six writes, folded into one refresh of the rows whose value changed.
    model().setCompleted(7);
    model().setAccepted(3);
    model().setSharedRevision(12);
    model().setTestBalance("3");
    model().setStatus(texts::waitingForNextTask);
    // Writes the value the model already has. The detail is thus announced but not changed, and
    // its row must not be painted again, which is checked below.
    model().setDetail(model().detail());
    settle();
    // The new texts fit the height their rows already have. A LayoutRequest on the window would
    // mean that a mere new number set off the layout of every row.
    EXPECT_EQ(events.count(&view(), QEvent::LayoutRequest), 0) << "the whole window was laid out again";
    EXPECT_GT(events.count(view().completedLabel(), QEvent::Paint), 0);
    EXPECT_GT(events.count(view().statusLabel(), QEvent::Paint), 0);
    EXPECT_EQ(events.count(view().rows()[0], QEvent::Paint), 0);
    EXPECT_EQ(events.count(view().coordinatorLabel(), QEvent::Paint), 0);
    EXPECT_EQ(events.count(view().detailLabel(), QEvent::Paint), 0);

    const int height = view().height();
    const int quitY = rowY(view().quitButton());
    std::string longStatus;
    for (int i = 0; i < 40; ++i)
        longStatus += "status words ";
    model().setStatus(longStatus);
    settle();
    EXPECT_GT(view().statusLabel()->height(), 2 * view().statusLabel()->fontMetrics().height());
    // Quit moves down by as much as the window grows, so the distance from the buttons to the
    // bottom edge stays the same.
    EXPECT_EQ(view().height() - height, rowY(view().quitButton()) - quitY);
    EXPECT_GT(view().height(), height);
    EXPECT_EQ(view().width(), 620);
}

TEST_F(WorkerViewTest, ADetailTallerThanTheScreenScrollsAndTheWindowStaysOnIt) {
    view().show();
    std::string huge;
    for (int i = 0; i < 400; ++i)
        huge += "Line " + std::to_string(i) + " of a detail far taller than any screen.\n";
    model().setDetail(huge);
    settle();

    const QRect available = view().screen()->availableGeometry();
    // The frame is measured and not just the content, since a title bar also has to fit on the
    // screen.
    EXPECT_LE(view().frameGeometry().height(), available.height());
    EXPECT_EQ(view().width(), 620);
    EXPECT_TRUE(view().scrollArea()->verticalScrollBar()->isVisible());
    EXPECT_LE(rectIn(view().quitButton()).bottom(), view().height());
    EXPECT_EQ(view().detailLabel()->text(), QString::fromStdString(huge));
    // A screen reader sees the bar beside the content, and counts it.
    QAccessibleInterface* area = QAccessible::queryAccessibleInterface(view().scrollArea());
    // The interface and this count are kept on purpose while the bar goes away further down, as a
    // screen reader may hold on to both between two questions.
    const int counted = area->childCount();
    ASSERT_EQ(counted, 2);
    // The second child is the container in which QScrollArea keeps its bar, so the bar itself is
    // one level further down.
    ASSERT_EQ(area->child(1)->childCount(), 1);
    EXPECT_EQ(area->child(1)->child(0)->role(), QAccessible::ScrollBar);

    // Back to a short detail, the window shrinks to its content again.
    model().setDetail("Short.");
    settle();
    // Back at the least height, which shows that the height taken for the long text was not kept
    // as a new minimum.
    EXPECT_EQ(view().detailLabel()->height(), 44);
    EXPECT_FALSE(view().scrollArea()->verticalScrollBar()->isVisible());
    // The bar it counted is gone: asking for it is answered with none, not with a read past the children.
    EXPECT_EQ(area->childCount(), 1);
    EXPECT_EQ(area->child(counted - 1), nullptr);
    // The content keeps index 0 with or without the bar, so looking a child up and asking for its
    // index still agree.
    EXPECT_EQ(area->indexOfChild(area->child(0)), 0);
}

} // namespace
} // namespace oskel::testing
