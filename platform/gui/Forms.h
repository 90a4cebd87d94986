// The application object: a QApplication that catches exceptions escaping an event handler,
// shows them in a message box and lets the program go on.
#pragma once
#include "SysUtils.h"

#include <QApplication>
#include <exception>
#include <functional>
#include <memory>

class QTranslator;

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // Delivery boundary: an exception thrown by a handler is shown here.
    bool notify(QObject* receiver, QEvent* event) override;
    // The desktop asked the program to end (a logout, a shutdown), not the program itself: no
    // window may hold that up with a box.
    bool EndRequested() const { return FEndRequested || isSavingSession(); }

    // Message box with the application's title and the exception's text.
    void ShowException(const std::exception& e);
    // For a catch (...) block: shows the exception in flight (another kind: an empty text).
    void HandleException();
    int MessageBox(const AnsiString& Text, const AnsiString& Caption, int Flags);

    // Ends the message loop; a call before Run makes Run return at once.
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Clears the flag again (tests that end a window and go on).
    void ResetTerminated() { FTerminated = FEndRequested = false; }
    // Runs the message loop unless already told to end. Returns the exit code.
    int Run();
    // Danish texts for Qt's own windows (file, print and page dialogs, edit menus). The
    // program's message dialogs build their buttons and titles themselves, so they keep
    // "OK", "&Yes", "&No", "Error" and "Warning". False when the translation is not installed.
    bool LoadTranslations();
    void UnloadTranslations();

    AnsiString Title = "Vellumo";
    // Texts shown by ShowException, newest last (kept for tests and diagnostics).
    std::vector<AnsiString> ShownExceptions;
    // Called before the box is shown (tests may observe); may be empty.
    std::function<void(const AnsiString&)> OnException;
    // Boxes of ShowException open now (a box opened on top of another counts twice).
    int ExceptionBoxesOpen() const { return FExceptionBoxes; }

protected:
    bool event(QEvent* e) override;

private:
    bool FTerminated = false;
    bool FEndRequested = false;
    int FExceptionBoxes = 0;
    std::unique_ptr<QTranslator> FTranslator;
};

extern TApplication* Application;

// What a window's close handler may make of its closing.
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// Runs an event handler of a window: what it raises is shown by the application object and
// the program goes on. Without an application object (a window driven bare) it is raised on.
// False when the handler raised.
template <class F>
bool RunHandler(F&& Handler) {
    try {
        Handler();
        return true;
    } catch (...) {
        if (!Application) throw;
        Application->HandleException();
        return false;
    }
}
