// SPDX-License-Identifier: MIT
#include "platform/linux/QtMainLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace oskel {

// Lets a post from any thread learn whether the main-thread receiver still exists without touching a
// QObject that may be in the middle of its destruction.
struct QtMainLoop::Gate {
    std::mutex mutex;
    QObject* receiver = nullptr; // guarded by mutex; null once posting is closed

    bool isOpen() {
        std::lock_guard lock(mutex);
        return receiver != nullptr;
    }
};

// Owned by the application and living on the main thread, so it dies with the application even while the
// loop object is still held by some worker thread.
class QtMainLoop::Receiver final : public QObject {
public:
    Receiver(std::shared_ptr<Gate> gate, QObject* parent)
        : QObject(parent)
        , gate_(std::move(gate)) {}

    // Events already queued for this object are discarded by ~QObject; closing stops new ones.
    ~Receiver() override { close(); }

    void close() {
        std::lock_guard lock(gate_->mutex);
        if (gate_->receiver == this)
            gate_->receiver = nullptr;
    }

private:
    std::shared_ptr<Gate> gate_;
};

namespace {

// A handle that can only disarm; the QTimer belongs to the receiver and removes itself after firing.
class QtTimer final : public Timer {
public:
    explicit QtTimer(QTimer* timer)
        : timer_(timer) {}

    void invalidate() override {
        if (!timer_)
            return;
        timer_->stop();
        // Deferred, as invalidate() may be called from this timer's own callback.
        timer_->deleteLater();
        timer_.clear();
    }

private:
    QPointer<QTimer> timer_;
};

class InertTimer final : public Timer {
public:
    void invalidate() override {}
};

std::chrono::milliseconds toInterval(double seconds) {
    // QTimer takes an int count of milliseconds.
    constexpr double maxMs = std::numeric_limits<int>::max();
    const double ms = std::isnan(seconds) ? 0.0 : std::clamp(std::ceil(seconds * 1000.0), 0.0, maxMs);
    return std::chrono::milliseconds(static_cast<int>(ms));
}

} // namespace

QtMainLoop::QtMainLoop()
    : gate_(std::make_shared<Gate>()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    auto* receiver = new Receiver(gate_, app);
    gate_->receiver = receiver; // no other thread knows the gate yet
    // The application deletes its event dispatcher before this child, and a post in between would wake a
    // dead dispatcher; destroyed() comes before either, and waits for a post in progress.
    QObject::connect(app, &QObject::destroyed, receiver, [receiver] { receiver->close(); });
}

QtMainLoop::~QtMainLoop() {
    std::lock_guard lock(gate_->mutex);
    if (!gate_->receiver)
        return;
    // This may run on any thread, and deleteLater() is the one thread-safe way to end a main-thread object.
    gate_->receiver->deleteLater();
    gate_->receiver = nullptr;
}

void QtMainLoop::post(std::function<void()> task) {
    std::lock_guard lock(gate_->mutex);
    if (!gate_->receiver)
        return;
    // Queued calls to one receiver are delivered in posting order. The gate is checked again on delivery so
    // that tasks still queued when the loop object is destroyed are dropped.
    QMetaObject::invokeMethod(
        gate_->receiver,
        [gate = gate_, task = std::move(task)] {
            if (gate->isOpen())
                task();
        },
        Qt::QueuedConnection);
}

std::unique_ptr<Timer> QtMainLoop::startTimer(double seconds, std::function<void()> callback) {
    QObject* receiver = nullptr;
    {
        // Only the main thread deletes the receiver, and this is the main thread, so it stays valid.
        std::lock_guard lock(gate_->mutex);
        receiver = gate_->receiver;
    }
    if (!receiver)
        return std::make_unique<InertTimer>();

    const std::chrono::milliseconds interval = toInterval(seconds);
    const auto deadline = std::chrono::steady_clock::now() + interval;
    auto* timer = new QTimer(receiver);
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5 % early, and a delay must never be shorter than asked.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, callback = std::move(callback)] {
        // Qt promises precision, not lateness; an early wake-up waits out the rest.
        const auto now = std::chrono::steady_clock::now();
        if (now < deadline) {
            timer->start(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            return;
        }
        // The handle may be long gone, so the timer cleans itself up; deferred so this lambda survives.
        timer->deleteLater();
        callback();
    });
    timer->start(interval);
    return std::make_unique<QtTimer>(timer);
}

} // namespace oskel
