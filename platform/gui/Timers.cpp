#include "Timers.h"

#include <climits>

TTimer::TTimer(QObject *parent) : QObject(parent) {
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
        int ms = FInterval > INT_MAX ? INT_MAX : int(FInterval);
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
