// Display road of the main window: a stored, just fetched or sent message shown with its
// decoded sender and subject, its text, its HTML body (for "Vis som HTML") and its
// attachments, extracted into "Attachments/".
#include "Unit1.h"

#include "AnsiText.h"
#include "Forms.h"
#include "HeaderText.h"
#include "Shell.h"
#include "Sound.h"
#include "Unit2.h"

#include <cstdlib>
#include <cstring>

namespace {

const char *const ComposeWarning =
    "Du er ved at skrive en email - tryk på \"Annuller email\" hvis du ikke vil skrive alligevel.";

// The on-disk (UTF-8) form of an 8-bit attachment name.
AnsiString FileNameOf(const QString &Name) {
    QByteArray b = Name.toUtf8();
    return AnsiString(b.constData(), size_t(b.size()));
}

}  // namespace

// ------------------------------------------------------------------ choosing a row

void TForm1::StringGrid1SelectCell(QObject *, int, int ARow, bool &) { SelectMailRow(StringGrid1, ARow); }

void TForm1::StringGrid2SelectCell(QObject *, int, int ARow, bool &) { SelectMailRow(StringGrid2, ARow); }

void TForm1::SelectMailRow(TStringGrid *Grid, int ARow) {
    if (Composing) {
        MessageDlg(Utf8ToAnsi(ComposeWarning), mtWarning, mbOK);
        return;
    }
    // The fetch fills the same message object.
    if (WkPop3Client1->State() != psNoOp) {
        MessageBeep(0);
        return;
    }
    AnsiString uidl = Grid->Cell(3, ARow);
    if (uidl.empty()) return;
    Label6->setText("Afsender:");
    Edit4->setReadOnly(true);
    Edit5->setReadOnly(true);
    RichEdit1->setReadOnly(true);
    OpenStoredMessage(uidl);
}

void TForm1::OpenStoredMessage(const AnsiString &Uidl) {
    // Unique ids are case-sensitive: two ids that differ in case are two mails.
    int n = 0;
    for (int i = 0; i < UidlList->Count(); ++i)
        if (UidlList->Get(i) == Uidl) {
            n = i + 1;
            break;
        }
    WkPop3Client1->Message()->LoadFromFile(FStore->MessagePath(n));
    ShowCurrentMessage();
}

// ------------------------------------------------------------------ showing

void TForm1::ShowCurrentMessage() {
    TWkMailMessage *m = WkPop3Client1->Message();
    // 1.
    RichEdit1->clear();
    ListBox5->clear();
    Edit3->clear();
    Edit4->clear();
    Edit5->clear();
    Button7->setEnabled(false);
    RetrieveSize = 0;
    ProgressBar1->SetPosition(0);
    // 2., 3.
    SetEditText(Edit5, PrepareHeaderText(m->Subject));
    SetEditText(Edit4, PrepareHeaderText(m->From));
    SetEditText(Edit3, m->Date);
    // 4., 5. Bodies.
    const AnsiString htmlPath = AppDir + "MessageAsHTML.html";
    TStringList plain;
    if (m->MimeParts->GetCount() > 0) {
        TStringList html;
        m->GetBodyHtml(true)->ExtractBodyStrings(&html);
        m->GetBodyPlain(true)->ExtractBodyStrings(&plain);
        if (html.Count() > 0) {
            m->GetBodyHtml(true)->ExtractBodyFile(htmlPath);
            Button7->setEnabled(true);
        }
    } else if (UpperCase(m->ContentType) == "TEXT" && UpperCase(m->ContentSubtype) == "HTML") {
        m->ExtractBodyFile(htmlPath);
        Button7->setEnabled(true);
    } else {
        m->ExtractBodyStrings(&plain);
    }
    // 6.
    if (plain.Count() > 0) {
        AnsiString text;
        for (int i = 0; i < plain.Count(); ++i) {
            if (i) text += '\n';
            text += plain.Get(i);
        }
        RichEdit1->setPlainText(AnsiToQt(text));
    }
    // 7. Attachments: the message's own parts, first to last.
    for (int i = 0; i < m->MimeParts->GetCount(); ++i) {
        TWkMimeEntity *part = m->MimeParts->GetPart(i);
        if (!part || part->ContentName.empty()) continue;
        AnsiString name = AttachmentName(part->ContentName);
        QString shown = AnsiToQt(name);
        ListBox5->addItem(shown);
        bool written = false;
        // "", "." and ".." name no file in the folder.
        if (!name.empty() && name != "." && name != "..") {
            try {
                part->ExtractBodyFile(AppDir + "Attachments/" + FileNameOf(shown));
                written = true;
            } catch (...) {
            }
        }
        if (!written) {
            AnsiString text = Utf8ToAnsi("Fejl ved udpakning af vedlagt fil:") + name;
            if (Application)
                Application->MessageBox(text, "Programfejl", MB_OK);
            else
                MessageBoxDlg(text, "Programfejl", MB_OK);
        }
    }
}

// ------------------------------------------------------------------ HTML, attachments, sent mail

void TForm1::Button7Click(QObject *) {
    AnsiString path = AppDir + "MessageAsHTML.html";
    if (UseExternalBrowser) {
        Shell::OpenFile(path);
        return;
    }
    Form2->CppWebBrowser1->Navigate(path);
    Form2->Show();
}

void TForm1::ListBox5Click(QObject *) {
    QListWidgetItem *item = ListBox5->currentItem();
    if (!item || !item->isSelected()) return;
    if (Composing) {
        Button14->setEnabled(true);
        SetHint(ListBox5, QtToAnsi(item->text()));
        return;
    }
    Shell::ShowInFileManager(AppDir + "Attachments/" + FileNameOf(item->text()));
}

void TForm1::Button6Click(QObject *) {
    if (Composing) {
        MessageDlg(Utf8ToAnsi(ComposeWarning), mtWarning, mbOK);
        return;
    }
    // The message being sent must not be replaced by a loaded one.
    if (SmtpBusy()) {
        MessageBeep(0);
        return;
    }
    if (WkPop3Client1->State() != psNoOp) return;
    OpenDialog1->DefaultExt = "DAT";
    OpenDialog1->FileName = "*.dat";
    OpenDialog1->InitialDir = AppDir + "SentMail";
    if (!OpenDialog1->Execute()) return;
    Label6->setText("Modtager:");
    Edit4->setReadOnly(true);
    Edit5->setReadOnly(true);
    RichEdit1->setReadOnly(true);
    AnsiString path = OpenDialog1->FileName;
    WkSmtpClient1->Message()->LoadFromFile(path);
    WkPop3Client1->Message()->LoadFromFile(path);
    ShowCurrentMessage();
    // Under "Modtager:" the recipients as they were typed, not the sender (the user's own
    // address).
    TStringList *to = WkPop3Client1->Message()->MailTo;
    AnsiString recipients;
    for (int i = 0; i < to->Count(); ++i) {
        AnsiString a = Trim(to->Get(i));
        if (a.empty()) continue;
        if (!recipients.empty()) recipients += ";";
        recipients += a;
    }
    SetEditText(Edit4, recipients);
}
