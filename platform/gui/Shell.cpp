/*
 * Hands files to the desktop through Qt: one call opens a file with its default application, the
 * other asks the file manager over the session D-Bus to show it selected, and opens the file's
 * folder instead when there is no bus or the call fails.
 */
#include "Shell.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace Shell {

void OpenFile(const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromUtf8(path.c_str())));
}

void ShowInFileManager(const std::string& path) {
    // An absolute path, so the URL names the same file whatever the current folder is.
    QString file = QFileInfo(QString::fromUtf8(path.c_str())).absoluteFilePath();
    QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage msg = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.FileManager1", "ShowItems");
    // The second ShowItems argument, the startup id, is left empty.
    msg << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    // The call times out after 3000 ms. The watcher has no parent and deletes itself on finished,
    // which comes for a reply, an error or a time-out.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* w) {
        if (w->isError()) QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
}

}  // namespace Shell
