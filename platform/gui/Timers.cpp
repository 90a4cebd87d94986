/*
 * Wraps a repeating QTimer so that Enabled and Interval act as one state: each change passes
 * through Update, which stops the QTimer when it is disabled or the interval is 0 or less, and
 * otherwise starts it.
 */
#include "Timers.h"

#include <climits>

TTimer::TTimer(QObject* parent) : QObject(parent) {
    FTimer.setSingleShot(false);
    connect(&FTimer, &QTimer::timeout, this, [this] {
        if (OnTimer) OnTimer(this);
    });
    Update(true);
}

void TTimer::Update(bool restart) {
    if (!FEnabled || FInterval <= 0) {
        FTimer.stop();
        return;
    }
    if (restart || !FTimer.isActive()) {
        // QTimer counts in int milliseconds; keep a margin below INT_MAX for its own rounding.
        const int64_t maxMs = INT_MAX - 60000;
        // An interval of 2^32 ms is clamped to INT_MAX - 60000.
        int ms = FInterval > maxMs ? int(maxMs) : int(FInterval);
        FTimer.start(ms);
    }
}

void TTimer::SetEnabled(bool on) {
    if (on == FEnabled) return;
    FEnabled = on;
    Update(true);
}

void TTimer::SetInterval(int64_t ms) {
    if (ms == FInterval) return;
    FInterval = ms;
    Update(true);
}

void TTimer::Restart() {
    FTimer.stop();
    Update(true);
}
