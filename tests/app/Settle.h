// Runs the event loop for a while, so timers, queued calls and painting can happen.
#pragma once
#include <QEventLoop>
#include <QTimer>

inline void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
