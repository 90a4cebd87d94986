/*
 * Wraps a single-shot QTimer whose timeout signal runs the stored action. Start replaces that
 * action before re-arming, so only the latest action fires.
 */
#include "WkTimer.h"

#include <QTimer>

#include <climits>

struct TWkOneShotTimer::TImpl {
    QTimer Timer;
    std::function<void()> Action;
};

TWkOneShotTimer::TWkOneShotTimer() : FImpl(new TImpl) {
    FImpl->Timer.setSingleShot(true);
    QObject::connect(&FImpl->Timer, &QTimer::timeout, [impl = FImpl.get()] {
        // The action may restart or stop this timer: run a copy.
        std::function<void()> action = impl->Action;
        if (action) action();
    });
}

TWkOneShotTimer::~TWkOneShotTimer() = default;

void TWkOneShotTimer::Start(uint32_t Ms, std::function<void()> Action) {
    FImpl->Timer.stop();
    FImpl->Action = std::move(Action);
    if (Ms == 0) return;
    // QTimer takes an int, so larger values are clamped: 3000000000 ms waits INT_MAX ms. Ms = 0
    // still replaces Action but leaves the timer stopped.
    FImpl->Timer.start(Ms > uint32_t(INT_MAX) ? INT_MAX : int(Ms));
}

void TWkOneShotTimer::Stop() { FImpl->Timer.stop(); }

bool TWkOneShotTimer::Active() const { return FImpl->Timer.isActive(); }
