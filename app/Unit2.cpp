/*
 * Gives the HTML window a web view whose page and off-the-record profile are made on first use,
 * either by Navigate or by the first showing. The page has script, plugins, remote and file access
 * turned off, and it accepts only main-frame navigations to the URL that Navigate last set. TForm2
 * holds that view in a fixed-size window, placed over the main window the first time it is shown.
 */
#include "Unit2.h"

#include <QFileInfo>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "Unit1.h"

TForm2* Form2 = nullptr;

// Lets the page show the file it was given and refuses every other navigation (links,
// redirects, forms); a mail cannot open another local file or a remote site here.
class TGuardedPage : public QWebEnginePage {
public:
    TGuardedPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}
    QUrl Allowed;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        // Requests from any subframe are refused, so an embedded frame in the mail never loads
        // anything.
        if (!isMainFrame) return false;
        // The fragment is dropped so that jumps to anchors inside the page still match. Any other
        // URL is refused, including the same file with a different query.
        return url.adjusted(QUrl::RemoveFragment) == Allowed;
    }
    // Returning no page refuses every request for a new window or tab.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

TCppWebBrowser::TCppWebBrowser(QWidget* parent) : QWebEngineView(parent) { setContextMenuPolicy(Qt::NoContextMenu); }

TGuardedPage* TCppWebBrowser::EnsurePage() {
    if (FPage) return FPage;
    // The profile has no parent, so nothing deletes it but the destructor.
    FProfile = new QWebEngineProfile(static_cast<QObject*>(nullptr));  // off the record: nothing kept on disk
    FPage = new TGuardedPage(FProfile, nullptr);
    QWebEngineSettings* s = FPage->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    setPage(FPage);
    return FPage;
}

TCppWebBrowser::~TCppWebBrowser() {
    // The page goes before its profile.
    delete FPage;
    delete FProfile;
}

QWebEnginePage* TCppWebBrowser::page() { return EnsurePage(); }

QString TCppWebBrowser::title() { return EnsurePage()->title(); }

QUrl TCppWebBrowser::url() { return EnsurePage()->url(); }

void TCppWebBrowser::showEvent(QShowEvent* event) {
    EnsurePage();  // before the view makes a default page of its own
    QWebEngineView::showEvent(event);
}

void TCppWebBrowser::Navigate(const AnsiString& Path) {
    FPath = Path;
    // A relative path is made absolute so that the URL is the same one acceptNavigationRequest
    // compares against.
    QUrl url = QUrl::fromLocalFile(QFileInfo(QString::fromUtf8(Path.c_str())).absoluteFilePath());
    TGuardedPage* p = EnsurePage();
    // Allowed is set before setUrl, because otherwise the page's own request for this URL would be
    // refused.
    p->Allowed = url;
    p->setUrl(url);
}

TForm2::TForm2(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("Form2");
    setWindowTitle(QString::fromUtf8("Email som HTML"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(790, 425);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    CppWebBrowser1 = new TCppWebBrowser(this);
    CppWebBrowser1->setObjectName("CppWebBrowser1");
    layout->addWidget(CppWebBrowser1);
}

void TForm2::Show() {
    // This runs only once, and only while Form1 exists; if Form1 is null, the next Show tries
    // again.
    if (!FPlaced && Form1) {
        QRect main = Form1->frameGeometry();
        move(main.center() - QPoint(width() / 2, height() / 2));
        FPlaced = true;
    }
    show();
    raise();
    activateWindow();
}
