// HTML view window: shows the HTML body of a mail, which is untrusted: no script runs, nothing
// remote loads and the page can navigate nowhere but the local file it was given.
#pragma once
#include "SysUtils.h"

#include <QWebEngineView>
#include <QWidget>

class QWebEngineProfile;
class TGuardedPage;

class TCppWebBrowser : public QWebEngineView {
    Q_OBJECT
public:
    explicit TCppWebBrowser(QWidget* parent = nullptr);
    ~TCppWebBrowser() override;
    // Shows a local file (UTF-8 path bytes).
    void Navigate(const AnsiString& Path);
    // The file navigated to last ("" before the first navigation).
    AnsiString LocationPath() const { return FPath; }
    // The guarded page, made on first use; these hide the view's own accessors, which would
    // otherwise make an unguarded default page.
    QWebEnginePage* page();
    QString title();
    QUrl url();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The profile and page cost tens of milliseconds, so they wait for the first navigation
    // or the first showing.
    TGuardedPage* EnsurePage();
    QWebEngineProfile* FProfile = nullptr;
    TGuardedPage* FPage = nullptr;
    AnsiString FPath;
};

class TForm2 : public QWidget {
    Q_OBJECT
public:
    explicit TForm2(QWidget* parent = nullptr);
    TCppWebBrowser* CppWebBrowser1;
    // Shows the window without making it modal, in front when it is already visible;
    // placed over the centre of the main window the first time.
    void Show();

private:
    bool FPlaced = false;
};

extern TForm2* Form2;
