// Showing a mail in the main window: a stored, just fetched or sent message shown with its
// decoded sender and subject, its text, its HTML body (for "Vis som HTML") and its
// attachments, extracted into "Attachments/".
#include "Unit1.h"

#include "AnsiText.h"
#include "AtomicFileStream.h"
#include "Forms.h"
#include "HeaderText.h"
#include "Shell.h"
#include "Sound.h"
#include "Unit2.h"

#include <sys/stat.h>

#include <functional>
#include <set>
#include <vector>

namespace {

const char* const ComposeWarning =
    "Du er ved at skrive en email - tryk på \"Annuller email\" hvis du ikke vil skrive alligevel.";

// The on-disk (UTF-8) form of an 8-bit attachment name.
AnsiString FileNameOf(const QString& Name) {
    QByteArray b = Name.toUtf8();
    return AnsiString(b.constData(), size_t(b.size()));
}

// Longest file name the file systems take, in bytes of its UTF-8 form.
const qsizetype MaxFileNameBytes = 255;

// The name of the Copy-th file of that name in one mail ("name (2).ext" from the second on),
// cut before its extension so that its UTF-8 form fits the file system.
QString NumberedFileName(const QString& Name, int Copy) {
    QString base = Name, ext;
    qsizetype dot = Name.lastIndexOf('.');
    if (dot > 0) {
        base = Name.left(dot);
        ext = Name.mid(dot);
    }
    const QString suffix = Copy > 1 ? QStringLiteral(" (%1)").arg(Copy) : QString();
    auto fits = [](const QString& s) { return s.toUtf8().size() <= MaxFileNameBytes; };
    while (!base.isEmpty() && !fits(base + suffix + ext)) base.chop(1);
    QString out = base + suffix + ext;
    while (!fits(out)) out.chop(1);  // an extension too long to keep
    return out;
}

// The decoded body into a new file at Path, written aside and renamed into place (a file of
// that name, a link or even one this program has mapped, is replaced whole, never followed,
// cut or written in); no file for an empty body, and nothing at Path changed when decoding or
// writing fails. False (and nothing changed) when the mail's mapped file could not be read
// meanwhile (Lost).
bool WriteAttachmentFile(TWkMimeEntity* Part, const AnsiString& Path, const std::function<bool()>& Lost) {
    if (!Part->Body || Part->Body->GetSize() <= 0) return true;
    TAtomicFileStream out(Path, FileModeUser);
    Part->ExtractBodyStream(&out);
    if (Lost()) return false;
    out.Commit();
    return true;
}

// Whether Path names the file the shown mail was read from.
bool IsFileOf(const AnsiString& Path, const struct stat& Shown) {
    struct stat st;
    return Shown.st_ino != 0 && stat(Path.c_str(), &st) == 0 && st.st_dev == Shown.st_dev && st.st_ino == Shown.st_ino;
}

// What the windows take of a mail's text: more only makes showing slow, never readable.
const int MaxShownLines = 100000;
const int64_t MaxShownTextBytes = int64_t(1) << 20;
const int64_t MaxShownHtmlBytes = int64_t(4) << 20;

// The line that ends a text cut short (Windows-1252).
AnsiString CutNote(const AnsiString& MailFile) {
    return Utf8ToAnsi("[Resten af teksten vises ikke. Hele emailen ligger i ") + Utf8ToAnsi(MailFile.c_str()) + "]";
}

// The decoded HTML body into "MessageAsHTML.html", at most MaxShownHtmlBytes of it and then
// the note. Written whole and renamed into place: whatever stands at the name (a link, a pipe)
// is replaced, never written through or opened. False for an empty body (no file), and when
// the mail's mapped file could not be read meanwhile (Lost).
bool WriteHtmlFile(TWkMimeEntity* Part, const AnsiString& Path, const AnsiString& MailFile,
                   const std::function<bool()>& Lost) {
    TMemoryStream html;
    const bool cut = Part->ExtractBodyStream(&html, MaxShownHtmlBytes);
    if (html.GetSize() <= 0 || Lost()) return false;
    TAtomicFile file(Path);
    file.Write(html.Memory(), html.GetSize());
    if (cut) {
        QString note = AnsiToQt(CutNote(MailFile)).toHtmlEscaped();
        AnsiString tail = "\n<p>";
        for (QChar c : note)
            tail += c.unicode() < 0x80 ? AnsiString(1, char(c.unicode())) : Format("&#%d;", int(c.unicode()));
        tail += "</p>\n";
        file.Write(tail.data(), int64_t(tail.size()));
    }
    file.Commit();
    return true;
}

// The text for the text box: its lines joined, cut with the note past the bound.
QString ShownText(TWkMimeEntity* Part, const AnsiString& MailFile) {
    TStringList lines;
    bool cut = Part->ExtractBodyStrings(&lines, MaxShownLines, MaxShownTextBytes);
    if (cut) lines.Add(CutNote(MailFile));
    AnsiString text;
    for (int i = 0; i < lines.Count(); ++i) {
        if (i) text += '\n';
        text += lines.Get(i);
    }
    return AnsiToQt(text);
}

}  // namespace

void TForm1::StringGrid1SelectCell(QObject*, int, int ARow, bool&) { SelectMailRow(StringGrid1, ARow); }

void TForm1::StringGrid2SelectCell(QObject*, int, int ARow, bool&) { SelectMailRow(StringGrid2, ARow); }

void TForm1::SelectMailRow(TStringGrid* Grid, int ARow) {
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

void TForm1::OpenStoredMessage(const AnsiString& Uidl) {
    // Unique ids are case-sensitive: two ids that differ in case are two mails.
    int n = 0;
    for (int i = 0; i < UidlList->Count(); ++i)
        if (UidlList->Get(i) == Uidl) {
            n = i + 1;
            break;
        }
    FShownFile = FStore->MessagePath(n);
    WkPop3Client1->Message()->LoadFromFile(FShownFile);
    ShowCurrentMessage();
}

void TForm1::ShowCurrentMessage() {
    TWkMailMessage* m = WkPop3Client1->Message();
    // A mapped mail file that could not be read while it was read (it shrank, a disk error)
    // makes what was read from it unsound: the showing ends with a box. Only this mail's own
    // mapping counts.
    const std::function<bool()> lost = [m] { return m->TextFaulted(); };
    RichEdit1->clear();
    ListBox5->clear();
    Edit3->clear();
    Edit4->clear();
    Edit5->clear();
    Button7->setEnabled(false);
    RetrieveSize = 0;
    ProgressBar1->SetPosition(0);
    const AnsiString lostNote =
        Utf8ToAnsi("Emailen kunne ikke læses færdig, fordi filen blev ændret eller ikke kunne læses: ") +
        Utf8ToAnsi(FShownFile.c_str());
    if (lost()) {
        ShowErrorBox(lostNote);
        return;
    }
    SetEditText(Edit5, PrepareHeaderText(m->Subject));
    SetEditText(Edit4, PrepareHeaderText(m->From));
    SetEditText(Edit3, m->Date);
    // The bodies: the plain text into the text box, an HTML body into its file for "Vis som
    // HTML". Each part is decoded on its own: one that fails is named in the one box at the
    // end, and the others are still shown, listed and saved.
    std::vector<AnsiString> failures;
    auto reason = [](const std::exception& e) {
        const auto* x = dynamic_cast<const Exception*>(&e);
        return x ? x->Message : AnsiString(e.what());
    };
    const AnsiString htmlPath = FStore->HtmlPath();
    auto showHtml = [&](TWkMimeEntity* part) {
        try {
            if (WriteHtmlFile(part, htmlPath, FShownFile, lost)) Button7->setEnabled(true);
        } catch (const std::exception& e) {
            failures.push_back(Utf8ToAnsi("Fejl ved visning af HTML-teksten: ") + reason(e));
        }
    };
    auto showText = [&](TWkMimeEntity* part) {
        try {
            const QString text = ShownText(part, FShownFile);
            if (!lost()) RichEdit1->setPlainText(text);
        } catch (const std::exception& e) {
            failures.push_back(Utf8ToAnsi("Fejl ved visning af teksten: ") + reason(e));
        }
    };
    if (m->MimeParts->GetCount() > 0) {
        showHtml(m->GetBodyHtml(true));
        if (!lost()) showText(m->GetBodyPlain(true));
    } else if (UpperCase(m->ContentType) == "TEXT" && UpperCase(m->ContentSubtype) == "HTML") {
        showHtml(m);
    } else {
        showText(m);
    }
    // Attachments: the message's own parts, first to last, named by name= of their
    // Content-Type, else by filename= of their Content-Disposition. Two of one name go to two
    // files, the second as "name (2).ext", and are listed so; so does one of the name of the
    // mail's own file, which is never replaced by its attachment.
    struct stat shown {};
    if (stat(FShownFile.c_str(), &shown) != 0) shown = {};
    const AnsiString dir = FStore->AttachmentsDir();
    std::set<QString> used;
    for (int i = 0; i < m->MimeParts->GetCount() && !lost(); ++i) {
        TWkMimeEntity* part = m->MimeParts->GetPart(i);
        if (!part) continue;
        const AnsiString& given = !part->ContentName.empty() ? part->ContentName : part->FileName;
        if (given.empty()) continue;
        AnsiString name = AttachmentName(given);
        const AnsiString failed = Utf8ToAnsi("Fejl ved udpakning af vedlagt fil:");
        // "", "." and ".." name no file in the folder.
        if (name.empty() || name == "." || name == "..") {
            ListBox5->addItem(AnsiToQt(name));
            failures.push_back(failed + name);
            continue;
        }
        const QString shownName = AnsiToQt(name);
        QString file = NumberedFileName(shownName, 1);
        for (int copy = 2; used.count(file) || IsFileOf(dir + FileNameOf(file), shown); ++copy)
            file = NumberedFileName(shownName, copy);
        used.insert(file);
        ListBox5->addItem(file);
        if (file != shownName) name = QtToAnsi(file);
        try {
            if (!WriteAttachmentFile(part, dir + FileNameOf(file), lost)) break;
        } catch (const std::exception& e) {
            failures.push_back(failed + name + " (" + reason(e) + ")");
        } catch (...) {
            failures.push_back(failed + name);
        }
    }
    if (lost()) {
        RichEdit1->clear();
        Button7->setEnabled(false);
        failures.push_back(lostNote);
    }
    if (!failures.empty()) {
        AnsiString text;
        for (const AnsiString& f : failures) text += (text.empty() ? "" : "\n") + f;
        ShowErrorBox(text);
    }
}

void TForm1::Button7Click(QObject*) {
    AnsiString path = FStore->HtmlPath();
    if (UseExternalBrowser) {
        Shell::OpenFile(path);
        return;
    }
    Form2->CppWebBrowser1->Navigate(path);
    Form2->Show();
}

void TForm1::ListBox5Click(QObject*) {
    QListWidgetItem* item = ListBox5->currentItem();
    if (!item || !item->isSelected()) return;
    if (Composing) {
        Button14->setEnabled(true);
        SetHint(ListBox5, QtToAnsi(item->text()));
        return;
    }
    Shell::ShowInFileManager(FStore->AttachmentsDir() + FileNameOf(item->text()));
}

void TForm1::Button6Click(QObject*) {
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
    OpenDialog1->InitialDir = AppDir + MailStoreNames::SentFolder;
    if (!OpenDialog1->Execute()) return;
    Label6->setText("Modtager:");
    Edit4->setReadOnly(true);
    Edit5->setReadOnly(true);
    RichEdit1->setReadOnly(true);
    AnsiString path = OpenDialog1->FileName;
    FShownFile = path;
    WkSmtpClient1->Message()->LoadFromFile(path);
    WkPop3Client1->Message()->LoadFromFile(path);
    ShowCurrentMessage();
    // Under "Modtager:" the recipients as they were typed, not the sender (the user's own
    // address).
    TStringList* to = WkPop3Client1->Message()->MailTo;
    AnsiString recipients;
    for (int i = 0; i < to->Count(); ++i) {
        AnsiString a = Trim(to->Get(i));
        if (a.empty()) continue;
        if (!recipients.empty()) recipients += ";";
        recipients += a;
    }
    SetEditText(Edit4, recipients);
}
