#include "EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {
// One turn handles what is there for at most this long, so a reply that the
// peer sends is read in the same turn that delivered the command to it.
constexpr int TurnMs = 20;
// Between turns the loop waits this long for more to happen.
constexpr int IdleMs = 2;
}  // namespace

bool WaitFor(const std::function<bool()>& Pred, int Ms) {
    QElapsedTimer t;
    t.start();
    while (!Pred()) {
        if (t.elapsed() >= Ms) return Pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, TurnMs);
        QCoreApplication::sendPostedEvents();
        if (!Pred()) {
            QEventLoop idle;
            QTimer::singleShot(IdleMs, &idle, &QEventLoop::quit);
            idle.exec();
        }
    }
    return true;
}

void Pump(int Ms) {
    QEventLoop loop;
    QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
    loop.exec();
}
