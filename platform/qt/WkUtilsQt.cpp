// The utilities that need Qt: MD5 and the single pass of the event loop.
#include "WkUtils.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>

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
