// Message dialogs, message boxes and the common file/print dialogs, in one module so that
// tests can replace every modal interaction with a scripted responder.
#pragma once
#include "SysUtils.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

class QDialog;
class QPrinter;
class QWidget;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : unsigned { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
using TMsgDlgButtons = unsigned;

// Modal results.
constexpr int mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7;
// Message box flags and results (the subset used here).
constexpr int MB_OK = 0x0, MB_ICONSTOP = 0x10, MB_ICONERROR = 0x10;
constexpr int IDOK = 1;

// One modal request, as the dialogs module saw it.
struct TDialogRequest {
    enum Kind { MessageDialog, MessageBox, OpenFile, Print, PrinterSetup, PageSetup, ModalForm };
    Kind kind = MessageDialog;
    AnsiString text;     // the message as given (line breaks as the caller wrote them)
    AnsiString caption;  // title: "Error", "Warning", a box caption, a window title
    TMsgDlgType type = mtCustom;
    std::vector<AnsiString> buttons;  // button texts in order ("OK", "&Yes", "&No")
    // Open dialog: the settings on entry; the responder sets fileName to the chosen file.
    AnsiString fileName, initialDir, defaultExt;
    QWidget* form = nullptr;  // ModalForm: the window shown
    // Print, PrinterSetup, PageSetup: the shared printer the dialog works on. A responder
    // that confirms may change it as the user's choice would (printer, file, page set-up).
    QPrinter* printer = nullptr;
};

// Answers modal requests in place of the user. Answer returns the modal result
// (mrOk / mrCancel / mrYes / mrNo for dialogs, IDOK for boxes, mrOk = confirmed for the
// file and print dialogs). For ModalForm the window is visible while Answer runs and is
// closed afterwards.
class TDialogResponder {
public:
    virtual ~TDialogResponder() = default;
    virtual int Answer(TDialogRequest& request) = 0;
};

// Records every request and answers from a queue; when the queue is empty, the default
// answer of the request's kind is used (mrOk for dialogs and boxes, mrCancel for the file and
// print dialogs). An optional handler sees each request first and may answer it (return >= 0).
class TScriptedResponder : public TDialogResponder {
public:
    std::vector<TDialogRequest> Calls;
    std::deque<int> Answers;
    std::deque<AnsiString> FileNames;  // consumed by OpenFile requests answered mrOk
    std::function<int(TDialogRequest&)> Handler;
    int Answer(TDialogRequest& request) override;
    // Texts of the recorded requests of one kind, in order.
    std::vector<AnsiString> Texts(TDialogRequest::Kind kind) const;
    size_t CountOf(TDialogRequest::Kind kind) const;
};

// Installs a responder (nullptr: real dialogs). Returns the previous one.
TDialogResponder* SetDialogResponder(TDialogResponder* responder);
TDialogResponder* DialogResponder();

// Installs itself for its lifetime and removes itself afterwards.
class TScopedResponder : public TScriptedResponder {
public:
    TScopedResponder() { FPrev = SetDialogResponder(this); }
    ~TScopedResponder() override { SetDialogResponder(FPrev); }

private:
    TDialogResponder* FPrev;
};

// The class library's message dialog: title after the type ("Warning", "Error",
// "Information", "Confirm"), buttons "&Yes", "&No", "OK", "Cancel" in this order,
// the close box gives mrCancel. The text is shown as plain text.
int MessageDlg(const AnsiString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int HelpCtx = 0);
// A modal message box with the given caption (an OK button); returns IDOK.
int MessageBoxDlg(const AnsiString& Text, const AnsiString& Caption, int Flags);

// Display form of a text: "\n\r", "\r\n" and lone "\r" become one line break each.
AnsiString DisplayText(const AnsiString& text);

// Shows a window modally through the responder when one is installed; else runs it.
// The caller checks visibility first (see TForm3::ShowModal).
int RunModalWindow(QDialog* dialog);

// The platform's current printer: shared by the printer set-up, print and page dialogs.
QPrinter& Printer();

class TOpenDialog {
public:
    AnsiString DefaultExt, FileName, InitialDir, Filter, Title;
    explicit TOpenDialog(QWidget* owner = nullptr) : FOwner(owner) {}
    bool Execute();  // true when the user chose a file (FileName holds its full path)
private:
    QWidget* FOwner;
};

class TPrintDialog {
public:
    explicit TPrintDialog(QWidget* owner = nullptr) : FOwner(owner) {}
    bool Execute();  // true when confirmed; the choice is kept in Printer()
private:
    QWidget* FOwner;
};

// The printer set-up: chooses the printer (or a file) and, through its properties, the page
// set-up of Printer(), which printing then uses. It prints nothing itself.
class TPrinterSetupDialog {
public:
    explicit TPrinterSetupDialog(QWidget* owner = nullptr) : FOwner(owner) {}
    bool Execute();  // changes Printer() when confirmed
private:
    QWidget* FOwner;
};
