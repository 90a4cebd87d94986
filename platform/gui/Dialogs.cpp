/*
 * Sends every modal interaction through one global responder pointer. Each entry point fills in a
 * TDialogRequest. If a responder is installed, it answers and nothing is shown; otherwise a real
 * Qt dialog runs. TScriptedResponder records each request and answers it from its handler, then
 * its queue, then a per-kind default. File and print dialogs all work on the single printer object
 * returned by Printer().
 */
#include "Dialogs.h"

#include "AnsiText.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPageSetupDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

namespace {
// Null means real dialogs are shown. SetDialogResponder swaps this pointer for every entry point
// at once.
TDialogResponder* g_responder = nullptr;

// MessageDialog and ModalForm fall to the default branch and get mrOk.
int DefaultAnswer(TDialogRequest::Kind kind) {
    switch (kind) {
    case TDialogRequest::MessageBox:
        return IDOK;
    case TDialogRequest::OpenFile:
    case TDialogRequest::Print:
    case TDialogRequest::PrinterSetup:
    case TDialogRequest::PageSetup:
        return mrCancel;
    default:
        return mrOk;
    }
}

// The active modal window is preferred, so a message raised from inside a dialog stays above it.
// The result can be null, which makes the window top level.
QWidget* DialogParent() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) w = QApplication::activeWindow();
    return w;
}

// A small message window: icon, plain text, a row of buttons. Escape and the close box give
// mrCancel, never one of the buttons' results.
int RunMessageWindow(const AnsiString& text, const AnsiString& caption, QStyle::StandardPixmap icon, bool hasIcon,
                     const std::vector<std::pair<AnsiString, int>>& buttons) {
    QDialog dlg(DialogParent());
    dlg.setWindowTitle(AnsiToQt(caption));
    dlg.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    auto* top = new QHBoxLayout;
    if (hasIcon) {
        auto* ic = new QLabel;
        ic->setPixmap(dlg.style()->standardIcon(icon).pixmap(32, 32));
        ic->setAlignment(Qt::AlignTop);
        top->addWidget(ic);
    }
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    // Line breaks are normalised first, and the PlainText format keeps any markup in the message
    // from being rendered.
    label->setText(AnsiToQt(DisplayText(text)));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(label, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    bool first = true;
    for (const auto& b : buttons) {
        auto* pb = new QPushButton(AnsiToQt(b.first));
        int result = b.second;
        // done(result) makes exec return the modal result attached to this button.
        QObject::connect(pb, &QPushButton::clicked, &dlg, [&dlg, result] { dlg.done(result); });
        // The first button becomes the default that Enter chooses. For Yes|No, that is "&Yes".
        if (first) pb->setDefault(true);
        first = false;
        row->addWidget(pb);
    }
    row->addStretch(1);
    auto* v = new QVBoxLayout(&dlg);
    v->addLayout(top);
    v->addLayout(row);
    int r = dlg.exec();
    return r == QDialog::Rejected ? mrCancel : r;
}
}  // namespace

// Each request is recorded before it is answered, so Calls holds every request in the order it
// arrived.
int TScriptedResponder::Answer(TDialogRequest& request) {
    Calls.push_back(request);
    int answer = -1;
    // A negative return from the handler passes the request on to the queue.
    if (Handler) answer = Handler(request);
    if (answer < 0) {
        if (!Answers.empty()) {
            answer = Answers.front();
            Answers.pop_front();
        } else {
            answer = DefaultAnswer(request.kind);
        }
    }
    // File names are used up only by OpenFile requests answered mrOk. With the queue empty,
    // fileName keeps its entry value, for example "*.dat".
    if (request.kind == TDialogRequest::OpenFile && answer == mrOk && !FileNames.empty()) {
        request.fileName = FileNames.front();
        FileNames.pop_front();
    }
    // Only the chosen file name is copied back into the record; other changes the handler made to
    // request are not.
    Calls.back().fileName = request.fileName;
    return answer;
}

std::vector<AnsiString> TScriptedResponder::Texts(TDialogRequest::Kind kind) const {
    std::vector<AnsiString> out;
    for (const auto& c : Calls)
        if (c.kind == kind) out.push_back(c.text);
    return out;
}

size_t TScriptedResponder::CountOf(TDialogRequest::Kind kind) const {
    size_t n = 0;
    // The comparison adds 1 for each match and 0 otherwise.
    for (const auto& c : Calls) n += c.kind == kind;
    return n;
}

// Returning the previous responder lets nested scoped installs restore each other in order.
TDialogResponder* SetDialogResponder(TDialogResponder* responder) {
    TDialogResponder* prev = g_responder;
    g_responder = responder;
    return prev;
}

TDialogResponder* DialogResponder() { return g_responder; }

// For example, "a\r\nb\n\rc\rd" becomes "a\nb\nc\nd". A lone "\n" is kept, and "\n\n" stays two
// breaks.
AnsiString DisplayText(const AnsiString& text) {
    AnsiString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if ((c == '\n' && next == '\r') || (c == '\r' && next == '\n')) {
            out += '\n';  // either order of the pair is one line break
            ++i;
        } else if (c == '\r') {
            out += '\n';
        } else {
            out += c;
        }
    }
    return out;
}

// The help context is ignored. The buttons always appear in Yes, No, OK, Cancel order, whatever
// order the flag bits were given in.
int MessageDlg(const AnsiString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons, int) {
    TDialogRequest req;
    req.kind = TDialogRequest::MessageDialog;
    req.text = Msg;
    req.type = DlgType;
    QStyle::StandardPixmap icon = QStyle::SP_MessageBoxInformation;
    bool hasIcon = true;
    switch (DlgType) {
    case mtWarning:
        req.caption = "Warning";
        icon = QStyle::SP_MessageBoxWarning;
        break;
    case mtError:
        req.caption = "Error";
        icon = QStyle::SP_MessageBoxCritical;
        break;
    case mtInformation:
        req.caption = "Information";
        break;
    case mtConfirmation:
        req.caption = "Confirm";
        icon = QStyle::SP_MessageBoxQuestion;
        break;
    case mtCustom:
        hasIcon = false;
        // A custom dialog takes the application's name as its title and shows no icon.
        req.caption = QtToAnsi(QApplication::applicationName());
        break;
    }
    std::vector<std::pair<AnsiString, int>> buttons;
    if (Buttons & mbYes) buttons.push_back({"&Yes", mrYes});
    if (Buttons & mbNo) buttons.push_back({"&No", mrNo});
    if (Buttons & mbOK) buttons.push_back({"OK", mrOk});
    if (Buttons & mbCancel) buttons.push_back({"Cancel", mrCancel});
    for (auto& b : buttons) req.buttons.push_back(b.first);
    // The responder sees the button texts but not their results; its answer is returned as the
    // modal result.
    if (g_responder) return g_responder->Answer(req);
    return RunMessageWindow(req.text, req.caption, icon, hasIcon, buttons);
}

int MessageBoxDlg(const AnsiString& Text, const AnsiString& Caption, int Flags) {
    TDialogRequest req;
    req.kind = TDialogRequest::MessageBox;
    req.text = Text;
    req.caption = Caption;
    req.buttons = {"OK"};
    if (g_responder) return g_responder->Answer(req);
    // Of the flags, only MB_ICONSTOP is looked at; it decides whether the critical icon is shown.
    bool stop = (Flags & MB_ICONSTOP) != 0;
    RunMessageWindow(Text, Caption, QStyle::SP_MessageBoxCritical, stop, {{"OK", IDOK}});
    // IDOK is returned however the window was closed, including by Escape.
    return IDOK;
}

int RunModalWindow(QDialog* dialog) {
    // With a responder installed, the dialog is shown modelessly so the responder can work its
    // widgets. The responder's answer is returned, not the dialog's own result.
    if (g_responder) {
        TDialogRequest req;
        req.kind = TDialogRequest::ModalForm;
        req.caption = QtToAnsi(dialog->windowTitle());
        req.form = dialog;
        dialog->show();
        int r = g_responder->Answer(req);
        if (dialog->isVisible()) dialog->close();
        return r;
    }
    return dialog->exec();
}

QPrinter& Printer() {
    // The function-local static is created on the first call. Every dialog and responder request
    // then gets the same object, so the user's choices carry over from one dialog to the next.
    static QPrinter* printer = new QPrinter(QPrinter::HighResolution);  // lives as long as the program
    return *printer;
}

bool TOpenDialog::Execute() {
    TDialogRequest req;
    req.kind = TDialogRequest::OpenFile;
    req.caption = Title;
    req.fileName = FileName;
    req.initialDir = InitialDir;
    req.defaultExt = DefaultExt;
    if (g_responder) {
        int r = g_responder->Answer(req);
        // FileName changes only when the responder answered mrOk.
        if (r != mrOk) return false;
        FileName = req.fileName;
        return true;
    }
    QFileDialog dlg(FOwner ? FOwner : DialogParent());
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    if (!Title.empty()) dlg.setWindowTitle(AnsiToQt(Title));
    // Paths are taken as UTF-8 bytes, not Windows-1252, and the chosen path is stored back the
    // same way.
    if (!InitialDir.empty()) dlg.setDirectory(QString::fromUtf8(InitialDir.c_str()));
    if (!DefaultExt.empty()) dlg.setDefaultSuffix(QString::fromUtf8(DefaultExt.c_str()));
    QString start = QString::fromUtf8(FileName.c_str());
    if (start.contains('*'))
        dlg.setNameFilter(start);  // "*.dat" as the name works as a filter, as on Windows
    else if (!start.isEmpty())
        dlg.selectFile(start);
    // Cancelling, or accepting with nothing selected, returns false and leaves FileName unchanged.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    QByteArray path = QFileInfo(dlg.selectedFiles().first()).absoluteFilePath().toUtf8();
    FileName.assign(path.constData(), (size_t)path.size());
    return true;
}

namespace {
// The test responder's answer to a request of Kind on the shared printer; -1 without one.
int AskResponder(TDialogRequest::Kind Kind) {
    // Callers test for r >= 0, so a negative answer from a responder also sends them on to the
    // real dialog.
    if (!g_responder) return -1;
    TDialogRequest req;
    req.kind = Kind;
    req.printer = &Printer();
    return g_responder->Answer(req);
}
}  // namespace

bool TPrintDialog::Execute() {
    int r = AskResponder(TDialogRequest::Print);
    // Only mrOk counts as confirmed.
    if (r >= 0) return r == mrOk;
    QPrintDialog dlg(&Printer(), FOwner ? FOwner : DialogParent());
    return dlg.exec() == QDialog::Accepted;
}

bool TPrinterSetupDialog::Execute() {
    int r = AskResponder(TDialogRequest::PrinterSetup);
    if (r >= 0) return r == mrOk;
    // Qt's print dialog is the one that chooses the printer; as a set-up it offers no page
    // range or copies to choose and confirms with "OK" instead of "Print".
    QPrintDialog dlg(&Printer(), FOwner ? FOwner : DialogParent());
    dlg.setWindowTitle(QString::fromUtf8("Udskriftsopsætning"));
    dlg.setOptions(QAbstractPrintDialog::PrintToFile | QAbstractPrintDialog::PrintShowPageSize);
    for (QDialogButtonBox* box : dlg.findChildren<QDialogButtonBox*>())
        if (QPushButton* ok = box->button(QDialogButtonBox::Ok)) ok->setText("OK");
    // Confirming it applies the choice to the printer; nothing is printed here.
    return dlg.exec() == QDialog::Accepted;
}
