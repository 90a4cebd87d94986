// Opening files and showing them in the file manager: never through a shell; the file manager
// is asked over D-Bus, and the folder is opened when nobody answers.
#include "Shell.h"
#include "Settle.h"
#include "TempDir.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

// Checks that Shell opens files and folders only through QDesktopServices and asks the file
// manager over D-Bus. ShellTest sends every file: URL to UrlCatcher instead of the desktop, and
// FakeFileManager takes the file manager's service name on the session bus when that name is free.
// With the fake in place, the test checks its one ShowItems call, then withdraws it and expects
// the folder to be opened. Without a bus or the name, only that fallback is checked.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Urls;
public slots:
    void Open(const QUrl& url) { Urls.push_back(url); }
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList Shown;
public slots:
    void ShowItems(const QStringList& uris, const QString&) { Shown += uris; }
};

namespace {

class ShellTest : public ::testing::Test {
protected:
    // The slot is found by its name, so "Open" must match UrlCatcher's slot exactly.
    void SetUp() override { QDesktopServices::setUrlHandler("file", &Catcher, "Open"); }
    void TearDown() override { QDesktopServices::unsetUrlHandler("file"); }
    UrlCatcher Catcher;
    TempDir Dir;
};

TEST_F(ShellTest, OpenFileHandsTheFileToTheDesktop) {
    std::string path = Dir.File("MessageAsHTML.html");
    Shell::OpenFile(path);
    ASSERT_EQ(Catcher.Urls.size(), 1);
    EXPECT_EQ(Catcher.Urls[0], QUrl::fromLocalFile(QString::fromStdString(path)));
}

TEST_F(ShellTest, ShowInFileManagerAsksTheFileManagerElseOpensTheFolder) {
    std::string path = Dir.File("R\xC3\xA6kke 1.txt");  // a UTF-8 file name as written on disk
    QFile(QString::fromStdString(path)).open(QIODevice::WriteOnly);
    QDBusConnection bus = QDBusConnection::sessionBus();
    FakeFileManager fake;
    // The object is exported only once the name is owned; a real file manager already holding the
    // name makes haveFake false.
    bool haveFake = bus.isConnected() && bus.registerService("org.freedesktop.FileManager1") &&
                    bus.registerObject("/org/freedesktop/FileManager1", &fake, QDBusConnection::ExportAllSlots);
    Shell::ShowInFileManager(path);
    // The D-Bus call is answered through the event loop, which is why the wait is longer when the
    // fake is listening.
    Settle(haveFake ? 500 : 50);
    if (haveFake) {
        ASSERT_EQ(fake.Shown.size(), 1);
        EXPECT_EQ(QUrl(fake.Shown[0]).toLocalFile(), QString::fromUtf8(path.c_str()));
        EXPECT_TRUE(Catcher.Urls.isEmpty());
        bus.unregisterObject("/org/freedesktop/FileManager1");
        bus.unregisterService("org.freedesktop.FileManager1");
        // Nobody answers now: the folder is opened instead.
        Shell::ShowInFileManager(path);
        Settle(500);
    }
    ASSERT_EQ(Catcher.Urls.size(), 1);
    EXPECT_EQ(Catcher.Urls[0], QUrl::fromLocalFile(QString::fromStdString(Dir.Path())));
}

}  // namespace

#include "test_shell.moc"
