#include "Forms.h"

#include "Dialogs.h"

#include <QLibraryInfo>
#include <QTranslator>

#ifdef VELLUMO_HAVE_WKSOCK
#include "WkSock.h"
#endif

TApplication* Application = nullptr;

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    Application = this;
    setApplicationName("Vellumo");
    // The last closed window does not end the program: the main window ends it explicitly.
    setQuitOnLastWindowClosed(false);
#ifdef VELLUMO_HAVE_WKSOCK
    // Exceptions escaping the socket layer's callbacks are shown like any other.
    WkSetApplicationExceptionHandler([](std::exception_ptr e) {
        if (!Application || !e) return;
        try {
            std::rethrow_exception(e);
        } catch (...) {
            Application->HandleException();
        }
    });
#endif
}

TApplication::~TApplication() {
#ifdef VELLUMO_HAVE_WKSOCK
    WkSetApplicationExceptionHandler(nullptr);
#endif
    if (Application == this) Application = nullptr;
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
        return true;
    }
}

bool TApplication::event(QEvent* e) {
    // A request to quit that Terminate did not make came from outside; the windows are asked
    // to close inside the base handler, so it is known before they are.
    if (e->type() == QEvent::Quit && !FTerminated) FEndRequested = true;
    return QApplication::event(e);
}

void TApplication::ShowException(const std::exception& e) {
    AnsiString msg = e.what();
    ShownExceptions.push_back(msg);
    if (OnException) OnException(msg);
    struct Open {
        int& N;
        explicit Open(int& n) : N(n) { ++N; }
        ~Open() { --N; }
    } open(FExceptionBoxes);
    MessageBoxDlg(msg, Title, MB_OK | MB_ICONSTOP);
}

void TApplication::HandleException() {
    try {
        throw;
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowException(Exception(""));
    }
}

int TApplication::MessageBox(const AnsiString& Text, const AnsiString& Caption, int Flags) {
    return MessageBoxDlg(Text, Caption, Flags);
}

void TApplication::Terminate() {
    FTerminated = true;
    quit();
}

int TApplication::Run() {
    if (FTerminated) return 0;
    return exec();
}

bool TApplication::LoadTranslations() {
    if (FTranslator) return true;
    auto t = std::make_unique<QTranslator>();
    if (!t->load("qtbase_da", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
    installTranslator(t.get());
    FTranslator = std::move(t);
    return true;
}

void TApplication::UnloadTranslations() {
    if (!FTranslator) return;
    removeTranslator(FTranslator.get());
    FTranslator.reset();
}
