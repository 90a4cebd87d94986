// Sending from the main window: compose mode, the address book, the attachment list,
// building the message, the two sent copies in "SentMail/" and the SMTP client's events.
#include "Unit1.h"

#include "AnsiText.h"
#include "Forms.h"
#include "HeaderText.h"
#include "Sound.h"

#include <climits>
#include <ctime>

namespace {

constexpr int PathRole = Qt::UserRole + 1;

// RFC 5322 allows no longer line (line end not counted); relays break or refuse one.
constexpr size_t MaxLineBytes = 998;

bool HasHighBytes(const TStringList& Lines) {
    for (int i = 0; i < Lines.Count(); ++i)
        for (unsigned char c : Lines.Get(i))
            if (c >= 0x80) return true;
    return false;
}

bool HasLongLine(const TStringList& Lines) {
    for (int i = 0; i < Lines.Count(); ++i)
        if (Lines.Get(i).size() > MaxLineBytes) return true;
    return false;
}

// A text labelled with its code page and sent quoted-printable, so that readers need not
// guess the code page and no line of it is too long for a relay.
void LabelText(TWkMimeEntity* Entity, const char* Charset) {
    Entity->ContentType = "text";
    Entity->ContentSubtype = "plain";
    Entity->Charset = Charset;
    Entity->ContentTransferEncoding = emQuoted;
}

// The internet-message form of a local time: "Tue, 15 Dec 2026 21:40:00 +0100".
AnsiString InternetDate(const struct tm& Local) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long offset = Local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    return Format("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[Local.tm_wday % 7], Local.tm_mday,
                  months[Local.tm_mon % 12], Local.tm_year + 1900, Local.tm_hour, Local.tm_min,
                  Local.tm_sec > 59 ? 59 : Local.tm_sec, sign, offset / 60, offset % 60);
}

// The server took the mail: any 2xx to the text.
bool MailTaken(TWkSmtpStates ResponseTo, int Code) { return ResponseTo == ssSendMessage && Code >= 200 && Code <= 299; }

// A reply that refuses what it answers.
bool IsRefusal(int Code) { return Code >= 400; }

}  // namespace

// A send runs from "Send Email" until the client is idle and disconnected again.
bool TForm1::SmtpBusy() const { return WkSmtpClient1->State() != ssNoOp || WkSmtpClient1->GetConnected(); }

AnsiString TForm1::AttachmentPath(QListWidgetItem* Item) const {
    QByteArray b = Item->data(PathRole).toByteArray();
    if (b.isEmpty()) b = Item->text().toUtf8();
    return AnsiString(b.constData(), size_t(b.size()));
}

void TForm1::SmtpBox(const AnsiString& Text, bool Dialog) {
    // Idle ticks go on while the box is open: a user reading it is not a dead server.
    ++FSmtpDialogs;
    try {
        if (Dialog)
            MessageDlg(Text, mtError, mbOK);
        else
            ShowErrorBox(Text);
    } catch (...) {
        --FSmtpDialogs;
        throw;
    }
    --FSmtpDialogs;
}

void TForm1::Button2Click(QObject*) {
    if (SmtpBusy()) {
        MessageBeep(0);
        return;
    }
    if (AskForMissingSetting({{&SmtpServer, "Du mangler at angive din SMTP server!"},
                              {&SmtpName, "Du mangler at angive dit navn!"},
                              {&SmtpEmail, "Du mangler at angive din emailadresse!"}}))
        return;
    Composing = true;
    SetComposeControls(true);
    Button7->setEnabled(false);
    SetEditText(Edit3, FormatDateTime("dd-mm-yyyy", Date()));
    SetEditText(Edit5, Utf8ToAnsi("En email om..."));
    SetEditText(Edit4, "Indtast modtager");
    Edit4->selectAll();
    Edit4->setFocus();
    SetStatusText(Utf8ToAnsi("Klar til at sende email"));
}

void TForm1::SetComposeControls(bool On) {
    for (int i = 0; i < AddressBookSize; ++i) AddressButton(i)->setEnabled(On);
    Button3->setEnabled(On);
    Button5->setEnabled(On);
    Button9->setEnabled(On);
    Button14->setEnabled(false);
    Button2->setEnabled(!On);
    Button6->setEnabled(!On);
    Label6->setText(On ? "Modtager:" : "Afsender:");
    Edit3->clear();
    Edit4->clear();
    Edit5->clear();
    ListBox5->clear();
    Edit4->setReadOnly(!On);
    Edit5->setReadOnly(!On);
    RichEdit1->setReadOnly(!On);
}

void TForm1::LeaveComposeMode() {
    Composing = false;
    SetComposeControls(false);
}

void TForm1::Button9Click(QObject*) {
    // A cancelled message must not be emptied under the client that is sending it.
    if (SmtpBusy()) {
        MessageBeep(0);
        return;
    }
    int r = MessageDlg(Utf8ToAnsi("Er du sikker på at du ikke vil skrive en email alligevel?\n\r"
                                  "Tryk \"Yes\" for at slette det skrevne..."),
                       mtWarning, mbYes | mbNo);
    if (r == mrNo) return;
    LeaveComposeMode();
    SetStatusText("Klar");
}

void TForm1::AddAddress(int Index) {
    if (!Composing) return;
    AnsiString entry = Index < AddressEmails->Count() ? AddressEmails->Get(Index) : AnsiString();
    AnsiString text = EditText(Edit4);
    if (text == "Indtast modtager" || text.empty())
        SetEditText(Edit4, entry);
    else
        SetEditText(Edit4, text + ";" + entry);
}

void TForm1::Button13Click(QObject*) { AddAddress(0); }
void TForm1::Button15Click(QObject*) { AddAddress(1); }
void TForm1::Button16Click(QObject*) { AddAddress(2); }
void TForm1::Button17Click(QObject*) { AddAddress(3); }
void TForm1::Button19Click(QObject*) { AddAddress(4); }
void TForm1::Button1Click(QObject*) { AddAddress(5); }

void TForm1::Button3Click(QObject*) {
    OpenDialog1->FileName = "";
    if (!OpenDialog1->Execute()) return;
    const AnsiString& path = OpenDialog1->FileName;
    // The list shows the path as the file system names it (UTF-8) and keeps its bytes.
    auto* item = new QListWidgetItem(QString::fromUtf8(path.data(), qsizetype(path.size())));
    item->setData(PathRole, QByteArray(path.data(), qsizetype(path.size())));
    ListBox5->addItem(item);
}

void TForm1::Button14Click(QObject*) {
    int row = ListBox5->currentRow();
    if (row >= 0) delete ListBox5->takeItem(row);
    Button14->setEnabled(false);
}

void TForm1::Button5Click(QObject*) {
    // One message at a time: a second press would refill the message being sent.
    if (SmtpBusy()) {
        MessageBeep(0);
        return;
    }
    TWkMailMessage* m = WkSmtpClient1->Message();
    m->NewMessage();
    WkSmtpClient1->Attachments->Clear();
    SetStatusText("Sender email");
    WkSmtpClient1->UserID = SmtpUsername;
    WkSmtpClient1->Password = SmtpPassword;
    AnsiString recipients = EditText(Edit4);
    TStringList split;
    SplitString(recipients, ";", &split);
    m->MailTo->AddStrings(split);
    if (recipients.empty() || m->MailTo->Count() == 0) {
        MessageDlg("Du mangler at angive hvem der skal modtage din email.", mtError, mbOK);
        return;
    }
    // No line break or other control character may reach a header from the settings either.
    // Letters beyond ASCII go as encoded words, which every reader decodes alike; a name that
    // would read as an address, a list or a group goes quoted. The envelope sender is the
    // address setting, whatever the name holds.
    m->Subject = WkHeaderWord(WkBlankControls(EditText(Edit5)));
    // The envelope sender is the address setting as the user typed it, never an address read
    // out of the name: one that is no plain address stops the send before anything is kept.
    AnsiString sender;
    if (!WkSmtpClient1->ReadSenderAddress(ReplaceLineBreaks(SmtpEmail), sender)) {
        MessageDlg("Ugyldig afsender:" + ReplaceLineBreaks(SmtpEmail) +
                       Utf8ToAnsi("\n\r - kontroller din emailadresse under Opsætning..."),
                   mtError, mbOK);
        return;
    }
    WkSmtpClient1->Sender = sender;
    m->From = WkSmtpClient1->MailboxText(ReplaceLineBreaks(SmtpName), sender);
    // Each entry is one address, with or without a name: To: names it as RCPT TO sends it.
    for (int i = 0; i < m->MailTo->Count(); ++i) {
        const AnsiString to = m->MailTo->Get(i);
        TWkMailbox box;
        if (!WkSmtpClient1->ReadRecipient(to, box)) {
            MessageDlg("Ugyldig modtager:" + to + "\n\r - kontroller adresserne...", mtError, mbOK);
            return;
        }
        m->MailTo->Put(i, box.Text);
    }
    // A server text that no connect can use: told once, and nothing is written or sent.
    if (!IsHostText(SmtpServer)) {
        SmtpBox(Utf8ToAnsi("SMTP serveren \"") + SmtpServer +
                    Utf8ToAnsi("\" kan ikke bruges.\n\rAngiv den som navn eller navn:port, med en port fra 1 til "
                               "65535."),
                false);
        SetStatusText(Utf8ToAnsi("Fejl:Ugyldig SMTP server \"") + SmtpServer + "\"");
        return;
    }
    // One send time for the Date header and the copy's name.
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    TDateTime sendTime = 0, clock = 0;
    TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, sendTime);
    TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, 0, clock);
    sendTime += clock;
    m->Date = InternetDate(local);
    // A text beyond ASCII, or with a line too long for a relay, goes out labelled, in
    // quoted-printable; any other text goes as it is.
    TStringList lines;
    lines.SetText(QtToAnsi(RichEdit1->toPlainText()));
    const bool highBytes = HasHighBytes(lines);
    const bool labelled = highBytes || HasLongLine(lines);
    const char* const charset = highBytes ? "windows-1252" : "us-ascii";
    if (ListBox5->count() > 0) {
        TWkMimeEntity* text = m->GetBodyPlain(true);
        if (labelled) LabelText(text, charset);
        text->EncodeBodyStrings(&lines, "");
        m->ContentType = "multipart";
        m->ContentSubtype = "mixed";
        TStringList preamble;
        preamble.Add("This message is in MIME format. Since your mail reader does not");
        preamble.Add("understand this format, some or all of this message may not be legible.");
        m->EncodeBodyStrings(&preamble, "");
        for (int i = 0; i < ListBox5->count(); ++i) WkSmtpClient1->Attachments->Add(AttachmentPath(ListBox5->item(i)));
    } else if (labelled) {
        LabelText(m, charset);
        m->EncodeBodyStrings(&lines, "");
    } else {
        for (int i = 0; i < lines.Count(); ++i) m->Body->WriteLine(lines.Get(i));
    }
    m->SaveToFile(FStore->SentCopyPath(sendTime));
    try {
        WkSmtpClient1->SendMail(SmtpServer, true);
        FSendActive = true;
        FSendReported = false;
    } catch (...) {
        MessageBeep(0);
        WkSmtpClient1->Quit();
    }
    // The client has only connected so far: the message is still the one built here.
    WkSmtpClient1->Message()->SaveToFile(FStore->LastSentPath());
}

void TForm1::ReportServerDown(const AnsiString& Status) {
    // Marked first: the box is modal, and events that come while it is open must not show
    // the failure a second time.
    FSendReported = true;
    // Sending it again unasked could deliver it twice.
    SmtpBox(WkSmtpClient1->GetOutcomeUnknown() ? Utf8ToAnsi(MaybeDeliveredText) : AnsiString(ServerDownText), false);
    SetStatusText(Status);
}

void TForm1::ReportSmtpReply(TWkSmtpStates ResponseTo, int Code, const AnsiString& Response) {
    // Once a send's outcome was shown, nothing later in its session is (a refused QUIT
    // after "Email afsendt." or after an earlier refusal).
    if (FSendReported) return;
    if (IsRefusal(Code)) {
        // Refusals that end the send; a refused EHLO (HELO follows) does not, unless the
        // server said it is closing.
        if (SmtpRefusalEndsTask(ResponseTo, Code)) FSendReported = true;
        SmtpBox("Fejl ved afsendelse af email...\n\r\n" + Response + Utf8ToAnsi("\r\n under udførsel af ") +
                    WkSmtpClient1->StateToStr(ResponseTo),
                true);
    }
    if (MailTaken(ResponseTo, Code)) {
        FSendReported = true;
        SetStatusText("Email afsendt.");
        ProgressBar1->SetPosition(0);
        LeaveComposeMode();
    }
}

void TForm1::WkSmtpClient1Response(TWkCustomSmtpClient*, TWkSmtpStates ResponseTo, int Code,
                                   const AnsiString& Response) {
    ReportSmtpReply(ResponseTo, Code, Response);
}

void TForm1::WkSmtpClient1MultiLineResponse(TWkCustomSmtpClient* Client, TWkSmtpStates ResponseTo,
                                            TStringList* Response) {
    // A reply of several lines is judged by its final line, and its whole text is shown.
    int code = Client->GetLastResponseCode();
    if (!IsRefusal(code) && !MailTaken(ResponseTo, code)) return;
    AnsiString text;
    for (int i = 0; i < Response->Count(); ++i) {
        const AnsiString& line = Response->Get(i);
        text += line.size() > 4 ? line.substr(4) : AnsiString("\r\n");
    }
    text += Client->GetLastResponse();
    ReportSmtpReply(ResponseTo, code, text);
}

void TForm1::WkSmtpClient1TaskComplete(TWkCustomSmtpClient* Client, TWkSmtpTasks Task) {
    if (Task == stSendMail) {
        FSendActive = false;
        return;
    }
    if (Task != stError || !FSendActive) return;
    FSendActive = false;
    if (FSendReported) return;
    // A failure that no dialog has told the user about.
    AnsiString reason = Client->GetLastError();
    if (reason.empty()) reason = Client->TaskToStr(stError);
    ReportServerDown("Fejl:" + ReplaceLineBreaks(reason));
}

void TForm1::WkSmtpClient1StateChange(TWkCustomSmtpClient* Client, TWkSmtpStates State) {
    if (State != ssNoOp) return;
    ProgressBar1->SetPosition(0);
    // The server closed the connection in the middle of a send.
    if (FSendActive && !FSendReported && Client->GetClosedDuringTask() && !Client->GetConnected()) {
        FSendActive = false;
        ReportServerDown("Fejl:" + ReplaceLineBreaks(Client->GetLastError()));
    }
}

void TForm1::WkSmtpClient1Progress(TWkCustomSmtpClient* Client, uint32_t CharsTransferred) {
    // The reply to the text can be handled inside the send's own event processing, before the
    // last chunk's progress report: once the outcome is shown, the bar stays where it was put.
    if (FSendReported) return;
    ProgressBar1->SetMax(Client->Message()->GetSize());
    ProgressBar1->SetPosition(CharsTransferred > uint32_t(INT_MAX) ? INT_MAX : int(CharsTransferred));
}

void TForm1::WkSmtpClient1Error(TObject*, int, int, const AnsiString& ErrStr) {
    // After the outcome was shown (the mail taken, or a refusal) the session just ends.
    if (!FSendReported) ReportServerDown("Fejl:" + ErrStr);
    WkSmtpClient1->Quit();
}

void TForm1::WkSmtpClient1ConnectError(TWkCustomSmtpClient*, int, const AnsiString& ErrStr) {
    if (!FSendReported) ReportServerDown("Debug:" + ErrStr);
    WkSmtpClient1->Quit();
}

void TForm1::WkSmtpClient1IdleTimeout(TObject*, int, bool& Reset) {
    // A user reading a dialog of this client's own events is not a dead server: ask for
    // more time, so that the client keeps the line (and no box is stacked on another).
    if (FSmtpDialogs > 0) {
        Reset = true;
        return;
    }
    // After the outcome was shown the client closes the silent line without a word.
    if (FSendReported) return;
    ReportServerDown("Debug:IdleTimeOut");
    WkSmtpClient1->Quit();
}
