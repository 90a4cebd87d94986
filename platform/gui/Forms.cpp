#include "Forms.h"

#include "Dialogs.h"

#if __has_include("WkSock.h")
#include "WkSock.h"
#define VELLUMO_HAVE_WKSOCK 1
#endif

TApplication *Application = nullptr;

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
    Application = this;
    setApplicationName("Vellumo");
    // The last closed window does not end the program: the main window ends it explicitly.
    setQuitOnLastWindowClosed(false);
#ifdef VELLUMO_HAVE_WKSOCK
    SetSocketExceptionHook([](const std::exception &e) {
        if (Application) Application->ShowException(e);
    });
#endif
}

TApplication::~TApplication() {
#ifdef VELLUMO_HAVE_WKSOCK
    SetSocketExceptionHook(nullptr);
#endif
    if (Application == this) Application = nullptr;
}

bool TApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException();
        return true;
    }
}

void TApplication::ShowException(const std::exception &e) {
    AnsiString msg = e.what();
    ShownExceptions.push_back(msg);
    if (OnException) OnException(msg);
    MessageBoxDlg(msg, Title, MB_OK | MB_ICONSTOP);
}

void TApplication::HandleException() {
    try {
        throw;
    } catch (const std::exception &e) {
        ShowException(e);
    } catch (...) {
        ShowException(Exception(""));
    }
}

int TApplication::MessageBox(const AnsiString &Text, const AnsiString &Caption, int Flags) {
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
