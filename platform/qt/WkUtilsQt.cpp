// The utilities that need Qt: MD5 and the single pass of the event loop.
#include "WkUtils.h"

#include <algorithm>
#include <memory>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QTimer>

AnsiString MD5SumOfString(const AnsiString& s) {
    QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromRawData(s.data(), int(s.size())), QCryptographicHash::Md5);
    return digest.toHex().toStdString();
}

// Replies, posted client events and timers run; user input waits, so no button
// or dialog can start in the middle of the caller's work.
void SafeYield() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void SafeWait(uint32_t MaxMs) {
    if (!QCoreApplication::instance()) return;
    // The timer's event ends the wait when nothing else comes. Without one (MaxMs 0) the
    // caller knows of a timer of its own.
    std::unique_ptr<QTimer> wake;
    if (MaxMs > 0) {
        wake = std::make_unique<QTimer>();
        wake->setSingleShot(true);
        wake->start(int(std::min<uint32_t>(MaxMs, 0x7FFFFFFF)));
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}
