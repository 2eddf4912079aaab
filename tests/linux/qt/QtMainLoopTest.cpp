// SPDX-License-Identifier: MIT
#include "platform/linux/QtMainLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace oskel {
namespace {

// QCoreApplication keeps references to these for its whole life.
int argc = 1;
// An array rather than a pointer to a literal, because argv needs writable char pointers.
char arg0[] = "oskel_qt_main_loop_tests";
char* argv[] = {arg0, nullptr};

// Each test gets a fresh application and a loop built after it; members are destroyed in reverse,
// so the loop goes first unless a test resets the application itself. Nothing posted runs until
// the test turns the event loop, through exec, qWaitFor or processEvents.
class QtMainLoopTest : public ::testing::Test {
protected:
    // Timers and deferred deletions that remain, found through the application's object tree.
    qsizetype liveTimers() const {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return app->findChildren<QTimer*>().size();
    }

    std::unique_ptr<QCoreApplication> app = std::make_unique<QCoreApplication>(argc, argv);
    std::shared_ptr<QtMainLoop> loop = std::make_shared<QtMainLoop>();
};

// Needs no lock around seen or allOnMainThread as long as the tasks do run on the main thread,
// which is the very thing checked.
TEST_F(QtMainLoopTest, TasksPostedFromAnotherThreadRunOnTheMainThreadInPostingOrder) {
    constexpr int count = 5000;
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> seen;
    bool allOnMainThread = true;

    std::thread poster([&] {
        for (int i = 0; i < count; ++i) {
            loop->post([&, i] {
                seen.push_back(i);
                allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
            });
        }
        // Posted last, so with posting order kept exec returns only after all 5000 tasks have run.
        // A quit that overtook them would leave seen short.
        loop->post([&] { app->quit(); });
    });
    app->exec();
    poster.join();

    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(allOnMainThread);
}

TEST_F(QtMainLoopTest, ATaskPostedFromATaskRunsAfterItRatherThanInside) {
    std::vector<std::string> steps;
    // The inner task is posted before the outer one records its end. If post ran it on the spot,
    // "inner" would come first in steps.
    loop->post([&] {
        loop->post([&] {
            steps.push_back("inner");
            app->quit();
        });
        steps.push_back("outer ends");
    });
    app->exec();
    EXPECT_EQ(steps, (std::vector<std::string>{"outer ends", "inner"}));
}

// A worker's reader thread can go on posting while the application shuts down, and after.
TEST_F(QtMainLoopTest, PostingWhileTheApplicationIsDestroyedIsSafeAndNothingRunsAfterwards) {
    std::atomic<bool> stop = false;
    std::atomic<int> posts = 0;
    std::atomic<int> runs = 0;
    std::thread poster([&] {
        while (!stop) {
            loop->post([&] { ++runs; });
            ++posts;
        }
    });
    // Makes sure tasks are really flowing from the other thread before the application is taken
    // away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 100; }));

    app.reset();
    // Stable from here on: runs grows only when a task is executed, and no application is left to
    // execute one.
    const int runsAtTeardown = runs;
    const int postsAtTeardown = posts;
    // Holds the test until at least 1000 more posts have been made with no application in
    // existence.
    while (posts < postsAtTeardown + 1000)
        std::this_thread::yield();
    stop = true;
    poster.join();

    // A later application must not receive what was posted to the first one.
    app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::processEvents();
    // Delivers whatever is still queued for this thread, so a leftover task would show up in runs.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(runs, runsAtTeardown);
}

TEST_F(QtMainLoopTest, DestroyingTheLoopOnAnotherThreadDropsQueuedTasksAndItsReceiver) {
    // Taken while the fixture's loop exists, so its objects are part of the baseline and only the
    // second loop's can make a difference.
    const qsizetype childrenBefore = app->findChildren<QObject*>().size();
    auto second = std::make_shared<QtMainLoop>();
    bool ran = false;
    second->post([&] { ran = true; });
    // The lambda takes over the last reference, so the destructor runs on that thread. It is
    // mutable because reset changes the captured pointer.
    std::thread([doomed = std::move(second)]() mutable { doomed.reset(); }).join();

    QCoreApplication::processEvents();
    // Deferred deletions have to be delivered explicitly before children are counted, or a
    // receiver already marked for deletion would still be found.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(ran);
    EXPECT_EQ(app->findChildren<QObject*>().size(), childrenBefore);
}

TEST_F(QtMainLoopTest, ATimerWhoseHandleWasDroppedFiresOnceAfterItsDelayAndCleansUp) {
    int fired = 0;
    qint64 firedAfterMs = 0;
    QElapsedTimer clock;
    clock.start();
    // The returned handle is destroyed at the end of this statement, which must not cancel the
    // timer. Delays are in seconds, so 0.3 is 300 ms.
    loop->startTimer(0.3, [&] {
        ++fired;
        firedAfterMs = clock.elapsed();
    });

    ASSERT_TRUE(QTest::qWaitFor([&] { return fired > 0; }));
    // Armed after the first firing with a longer delay, so a second firing would come before it.
    bool sentinel = false;
    loop->startTimer(0.4, [&] { sentinel = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentinel; }));
    EXPECT_EQ(fired, 1);
    EXPECT_GE(firedAfterMs, 300) << "a timer never fires early";
    EXPECT_EQ(liveTimers(), 0);
}

// Pacing relies on a delay never being shorter than asked. Timers armed together share wake-ups, which is
// where a coarse timer would round some of them early.
TEST_F(QtMainLoopTest, TimersArmedTogetherNeverFireEarly) {
    constexpr int count = 20;
    constexpr auto delay = std::chrono::seconds(1);
    // Sized in advance so each callback writes its own slot, whatever order the timers fire in.
    std::vector<std::chrono::steady_clock::duration> waited(count);
    int fired = 0;
    for (int i = 0; i < count; ++i) {
        // Read before startTimer, so the measured wait includes the arming and cannot come out
        // shorter than the timer's real delay.
        const auto armed = std::chrono::steady_clock::now();
        loop->startTimer(1.0, [&, i, armed] {
            waited[i] = std::chrono::steady_clock::now() - armed;
            ++fired;
        });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired == count; }, 5000));
    for (int i = 0; i < count; ++i)
        EXPECT_GE(waited[i], delay) << "timer " << i << " fired early";
}

TEST_F(QtMainLoopTest, InvalidateStopsAPendingTimer) {
    bool fired = false;
    bool later = false;
    // One already due, one not yet.
    auto due = loop->startTimer(0, [&] { fired = true; });
    auto pending = loop->startTimer(0.05, [&] { fired = true; });
    // Due well after 0 and 0.05 seconds, so once it has fired, either of the others would have
    // fired too.
    loop->startTimer(0.2, [&] { later = true; });
    // The event loop has not turned since the timer was started, so even the one with no delay is
    // still waiting here.
    due->invalidate();
    pending->invalidate();

    ASSERT_TRUE(QTest::qWaitFor([&] { return later; }));
    EXPECT_FALSE(fired);
    EXPECT_EQ(liveTimers(), 0);
}

TEST_F(QtMainLoopTest, InvalidateIsHarmlessAfterFiringTwiceAndFromItsOwnCallback) {
    int fired = 0;
    // Declared ahead of the assignment because the callback reaches the handle through this
    // variable. The callback runs only once the event loop turns, when the assignment is complete.
    std::unique_ptr<Timer> selfInvalidating;
    selfInvalidating = loop->startTimer(0, [&] {
        ++fired;
        selfInvalidating->invalidate();
    });
    auto plain = loop->startTimer(0, [&] { ++fired; });

    ASSERT_TRUE(QTest::qWaitFor([&] { return fired == 2; }));
    plain->invalidate();
    plain->invalidate();
    selfInvalidating->invalidate();
    // Due after anything the invalidated timers could still deliver.
    bool sentinel = false;
    loop->startTimer(0, [&] { sentinel = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentinel; }));
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(liveTimers(), 0);
}

// Uses no fixture, so no QCoreApplication exists. startTimer must still return a handle that is
// not null, since invalidate is called on it directly.
TEST(QtMainLoopWithoutApplication, DropsPostsAndTimers) {
    QtMainLoop loop;
    bool ran = false;
    loop.post([&] { ran = true; });
    loop.startTimer(0, [&] { ran = true; })->invalidate();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace oskel
