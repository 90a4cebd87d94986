// The HTML window: a mail's HTML runs no script, loads nothing remote and cannot navigate away.
#include "Forms.h"
#include "Settle.h"
#include "TempDir.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <gtest/gtest.h>

namespace {

// An ASSERT here only returns from this helper. The calling test carries on with the failure
// recorded.
void WriteText(const std::string& path, const std::string& text) {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), qint64(text.size()));
}

// Spins an event loop until loadFinished fires or ms elapse. Returns true only when a load
// finished and succeeded.
bool WaitLoad(TCppWebBrowser* b, int ms) {
    QEventLoop loop;
    bool ok = false, done = false;
    auto c = QObject::connect(b, &QWebEngineView::loadFinished, &loop, [&](bool r) {
        ok = r;
        done = true;
        loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    // The connection is dropped so that a later loadFinished does not reach a lambda whose loop
    // and locals are gone.
    QObject::disconnect(c);
    return done && ok;
}

TEST(Form2, UntrustedHtmlIsShownInert) {
    TempDir dir;
    TForm2 form;
    EXPECT_EQ(form.windowTitle(), "Email som HTML");
    EXPECT_EQ(form.size(), QSize(790, 425));
    EXPECT_FALSE(form.isVisible());

    // Port 0 lets the system choose a free port. Any connection to it means the page tried to
    // fetch its image.
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    std::string other = dir.File("other.html");
    WriteText(other, "<html><head><title>other</title></head><body>other</body></html>");
    std::string mail = dir.File("MessageAsHTML.html");
    // The mail page tries three ways out: a meta refresh to other.html, a script that would change
    // the title, and an image on the local server.
    WriteText(mail,
              "<html><head><title>mail</title>"
              "<meta http-equiv=\"refresh\" content=\"0; url=other.html\"></head><body>"
              "<script>document.title = 'script ran';</script>"
              "<img src=\"http://127.0.0.1:" +
                  std::to_string(remote.serverPort()) +
                  "/pixel.png\">"
                  "<p>Hej</p></body></html>");
    form.CppWebBrowser1->Navigate(mail);
    ASSERT_TRUE(WaitLoad(form.CppWebBrowser1, 20000));
    // The page is made at the first navigation, with the guarded settings.
    EXPECT_FALSE(form.CppWebBrowser1->page()->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
    EXPECT_FALSE(
        form.CppWebBrowser1->page()->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls));
    EXPECT_FALSE(
        form.CppWebBrowser1->page()->settings()->testAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls));
    EXPECT_TRUE(form.CppWebBrowser1->page()->profile()->isOffTheRecord());
    Settle(800);  // room for a refresh or a late request
    // The title is still "mail" and the URL is still the mail file, so the script did not run and
    // the refresh did not navigate.
    EXPECT_EQ(form.CppWebBrowser1->title(), "mail");
    EXPECT_EQ(form.CppWebBrowser1->url(), QUrl::fromLocalFile(QString::fromStdString(mail)));
    EXPECT_FALSE(remote.hasPendingConnections());
    EXPECT_EQ(form.CppWebBrowser1->LocationPath(), mail);

    // Control: the same page with script and remote loading allowed does both, so the checks
    // above would see a leak.
    QWebEngineSettings* s = form.CppWebBrowser1->page()->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    WriteText(mail,
              "<html><head><title>mail</title></head><body>"
              "<script>document.title = 'script ran';</script>"
              "<img src=\"http://127.0.0.1:" +
                  std::to_string(remote.serverPort()) +
                  "/pixel.png\">"
                  "</body></html>");
    form.CppWebBrowser1->Navigate(mail);
    WaitLoad(form.CppWebBrowser1, 20000);
    Settle(300);
    EXPECT_EQ(form.CppWebBrowser1->title(), "script ran");
    // waitForNewConnection gives a late image request up to two more seconds to arrive.
    EXPECT_TRUE(remote.hasPendingConnections() || remote.waitForNewConnection(2000));
}

}  // namespace
