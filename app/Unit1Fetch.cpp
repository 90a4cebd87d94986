// Fetch road of the main window: the mail check, the listing, fetching each new message into
// the local mail store ("Mail/" + six-digit number + ".dat" and the four index files) and the
// periodic check.
#include "Unit1.h"

#include "AnsiText.h"
#include "Forms.h"
#include "HeaderText.h"
#include "Sound.h"
#include "Unit3.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// A message number of a listing line: a positive decimal that fits an int.
bool ReadMessageNumber(const AnsiString &Text, int &Number) {
    if (Text.empty() || Text.size() > 10) return false;
    int64_t v = 0;
    for (char c : Text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v <= 0 || v > INT_MAX) return false;
    Number = int(v);
    return true;
}

// RFC 1939 unique ids: 1 to 70 characters in 0x21..0x7E. Longer ones are taken too.
bool IsUsableUidl(const AnsiString &Uidl) {
    if (Uidl.empty()) return false;
    for (unsigned char c : Uidl)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// Appends Line and CR LF to the file in one write. A write that fails (a full disk) is taken
// back, so the file never ends in half a line.
void AppendLine(const AnsiString &Path, const AnsiString &Line) {
    AnsiString data = Line + "\r\n";
    int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw EFCreateError("Cannot create file " + Path);
    const off_t before = ::lseek(fd, 0, SEEK_END);
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            if (before >= 0 && ::ftruncate(fd, before) != 0) {
                // Nothing more can be done here; the next write rewrites the file whole.
            }
            ::close(fd);
            throw EWriteError("Stream write error: " + AnsiString(std::strerror(e)) + " Filename: " + Path);
        }
        p += w;
        left -= size_t(w);
    }
    if (::close(fd) != 0) throw EWriteError("Stream write error Filename: " + Path);
}

// A CR or LF in an index entry would split its line and put the four files out of step.
AnsiString IndexEntry(AnsiString Text) {
    for (char &c : Text)
        if (c == '\r' || c == '\n') c = ' ';
    return Text;
}

void ErrorBox(const char *Utf8Text) {
    AnsiString text = Utf8ToAnsi(Utf8Text);
    if (Application)
        Application->MessageBox(text, "Programfejl", MB_OK);
    else
        MessageBoxDlg(text, "Programfejl", MB_OK);
}

}  // namespace

bool TForm1::Pop3Busy() const {
    return WkPop3Client1->State() != psNoOp || FPlayingNewMail || Sound::IsPlaying();
}

void TForm1::HoldGridPaint() {
    // A fast fetch adds hundreds of rows a second; painting the grid after each one would
    // cost more than the fetch itself, so it is painted at most ten times a second.
    if (!FGridPaintTimer) {
        FGridPaintTimer = new QTimer(this);
        FGridPaintTimer->setSingleShot(true);
        FGridPaintTimer->setInterval(100);
        connect(FGridPaintTimer, &QTimer::timeout, this, [this] { StringGrid1->setUpdatesEnabled(true); });
    }
    if (!FGridPaintTimer->isActive()) {
        StringGrid1->setUpdatesEnabled(false);
        FGridPaintTimer->start();
    }
}

void TForm1::EndCheck() {
    if (FGridPaintTimer && FGridPaintTimer->isActive()) {
        FGridPaintTimer->stop();
        StringGrid1->setUpdatesEnabled(true);
    }
    FCheckRunning = false;
    WkPop3Client1->Quit();
}

void TForm1::WkPop3Client1StateChange(TWkCustomPop3Client *Client, TWkPop3States State) {
    // The server went away in the middle of a check without an error of the socket layer:
    // say so instead of leaving "Henter email nummer ..." on the status line.
    if (State == psNoOp && FCheckRunning && !Client->GetConnected() && Client->State() == psNoOp) {
        FCheckRunning = false;
        SetStatusText("Fejl ved hentning af email");
    }
}

void TForm1::FetchStep(const char *Point) {
    if (OnFetchStep) OnFetchStep(Point);
}

// ------------------------------------------------------------------ the check

void TForm1::Button11Click(QObject *) { CheckMail(false); }

void TForm1::CheckMail(bool ByTimer) {
    // One conversation at a time: a second listing in the middle of a retrieval would be
    // answered in the wrong state, and the message object is shared with the display.
    if (Pop3Busy()) {
        if (!ByTimer) MessageBeep(0);
        return;
    }
    // 1. The countdown starts afresh from this check; the next tick is skipped.
    Timer1->SetEnabled(false);
    SkipNextTick = true;
    if (AutoCheckEnabled) Timer1->SetEnabled(true);
    // 2. Settings.
    const char *missing = nullptr;
    if (Pop3Username.empty())
        missing = "Du mangler at angive POP3 brugernavn!";
    else if (Pop3Password.empty())
        missing = "Du mangler at angive POP3 adgangskode!";
    else if (Pop3Server.empty())
        missing = "Du mangler at angive POP3 serveren!";
    if (missing) {
        MessageDlg(Utf8ToAnsi(missing), mtError, mbOK);
        Form3->ShowModal();
        return;
    }
    // 3., 4.
    PendingList->Clear();
    FFetchedThisCheck = 0;
    FRefusedThisCheck = 0;
    FRetrStatusLines = 0;
    WkPop3Client1->UserName = Pop3Username;
    WkPop3Client1->Password = Pop3Password;
    SetStatusText("Kigger efter nye emails");
    FCheckRunning = true;
    try {
        WkPop3Client1->CheckUIDLs(Pop3Server);
    } catch (...) {
        // The connection could not be started: leave the client idle for the next check.
        EndCheck();
        throw;
    }
}

void TForm1::Timer1Timer(QObject *) {
    if (SkipNextTick) {
        SkipNextTick = false;
        return;
    }
    if (Composing) {
        // Put off while the user writes a message.
        Timer1->SetEnabled(false);
        Timer1->SetInterval(60000);
        SkipNextTick = true;
        Timer1->SetEnabled(true);
        return;
    }
    SkipNextTick = true;
    Timer1->SetInterval(int64_t(AutoCheckMinutes) * 60000);
    Timer1->SetEnabled(true);
    CheckMail(true);
}

// ------------------------------------------------------------------ listing

void TForm1::WkPop3Client1TaskComplete(TWkCustomPop3Client *Client, TWkPop3Tasks Task, TStringList *Response) {
    try {
        if (Task == ptUIDL && Client->GetConnected()) {
            // Ids are compared exactly: RFC 1939 ids are case-sensitive.
            std::unordered_set<AnsiString> stored(UidlList->Lines().begin(), UidlList->Lines().end());
            std::unordered_set<AnsiString> pending;
            for (int i = 0; i < Response->Count(); ++i) {
                const AnsiString &line = Response->Get(i);
                int number = 0;
                AnsiString uidl = Client->ExtractSecondPart(line);
                if (!ReadMessageNumber(Client->ExtractFirstPart(line), number) || !IsUsableUidl(uidl)) continue;
                if (stored.count(uidl) || !pending.insert(uidl).second) continue;
                PendingList->Add(line);
            }
            NewMailCountText = IntToStr(PendingList->Count());
            Label10->setText(AnsiToQt(NewMailCountText));
            Label10->adjustSize();
            LastMailNumber = UidlList->Count();
            FetchStep("listed");
        }
        if (PendingList->Count() == 0) {
            // After a socket error the status keeps "Fejl ved hentning af email".
            if (Task != ptError && Client->GetConnected()) SetStatusText("Der er ingen nye emails");
            EndCheck();
        } else {
            SetStatusText("Der er " + NewMailCountText + " nye emails");
            RetrieveLastPending(false);
        }
    } catch (...) {
        EndCheck();
        throw;
    }
}

void TForm1::RetrieveLastPending(bool AfterDelete) {
    int number = StrToInt(WkPop3Client1->ExtractFirstPart(PendingList->Get(PendingList->Count() - 1)));
    // A DELE sent just before means two status lines in psRetr: the DELE's, then the RETR's.
    FRetrStatusLines = AfterDelete ? 2 : 1;
    WkPop3Client1->Retrieve(number);
}

// ------------------------------------------------------------------ replies

void TForm1::WkPop3Client1Response(TWkCustomPop3Client *Client, TWkPop3States ResponseTo, const AnsiString &Code,
                                   const AnsiString &Response) {
    bool retrReply = false;
    if (ResponseTo == psRetr && FRetrStatusLines > 0) retrReply = --FRetrStatusLines == 0;
    if (Code == "-ERR") {
        if (ResponseTo == psUser || ResponseTo == psPass) {
            ErrorBox("Forkert brugernavn eller adgangskode");
            SetStatusText("Fejl ved hentning af email");
            EndCheck();
        } else if (ResponseTo == psConnect) {
            ErrorBox("Serveren er nede");
            SetStatusText("Fejl ved hentning af email");
            // Left open, the connection would take the next check's UIDL without a log-on.
            EndCheck();
        } else if (ResponseTo == psRetr) {
            SetStatusText("Fejl ved hentning af email");
            if (retrReply && PendingList->Count() > 0) {
                // The server refused this message: skip it and go on with the next one.
                try {
                    ++FRefusedThisCheck;
                    PendingList->Delete(PendingList->Count() - 1);
                    if (PendingList->Count() > 0)
                        RetrieveLastPending(false);
                    else
                        FinishFetch();
                } catch (...) {
                    EndCheck();
                    throw;
                }
            }
        } else {
            SetStatusText("Fejl ved hentning af email");
            // The listing (or the log-on's STAT) was refused: nothing more will come, so the
            // connection ends here instead of waiting in that state. A refused DELE before
            // the QUIT only leaves that message on the server, and a refusal that comes after
            // the conversation was ended (in psNoOp: a QUIT refused) must not send QUIT again.
            if (ResponseTo != psQuit && ResponseTo != psNoOp) EndCheck();
        }
        return;
    }
    if (Code == "+OK" && ResponseTo == psRetr) {
        RetrieveSize = StrToIntDef(Client->ExtractFirstPart(Response), 0);
        ProgressBar1->SetMax(RetrieveSize);
        FetchStep(retrReply ? "retr-reply" : "dele-reply");
    }
}

void TForm1::WkPop3Client1Progress(TWkCustomPop3Client *, uint32_t CharsTransferred) {
    if (RetrieveSize > 0) ProgressBar1->SetPosition(CharsTransferred > uint32_t(INT_MAX) ? INT_MAX : int(CharsTransferred));
}

// ------------------------------------------------------------------ a message arrived

void TForm1::WkPop3Client1Message(TWkCustomPop3Client *Client, TWkMailMessage *Message) {
    try {
        // 1.
        MessageBeep(0);
        ProgressBar1->SetPosition(ProgressBar1->Max());
        // 2. A message that did not decode is stored as it was received.
        bool decodeFailed = Client->GetMessageDecodeFailed();
        ++LastMailNumber;
        Message->SaveToFile(AppDir + "Mail/" + Format("%06d", LastMailNumber) + ".dat");
        FetchStep("saved");
        // 3.
        ReadMessageSummary();
        CurSubject = IndexEntry(CurSubject);
        CurSender = IndexEntry(CurSender);
        CurDate = IndexEntry(CurDate);
        // 4., 5.
        const AnsiString last = PendingList->Get(PendingList->Count() - 1);
        CurUidl = Client->ExtractSecondPart(last);
        DatesList->Add(CurDate);
        SendersList->Add(CurSender);
        SubjectsList->Add(CurSubject);
        UidlList->Add(CurUidl);
        // Stored before the server may delete it: the index never lags behind the server.
        StoreIndexEntry();
        FetchStep("indexed");
        // 6. New-mail grid: first empty row from row 1, one empty row stays below.
        HoldGridPaint();
        int row = 1;
        while (!StringGrid1->Cell(0, row).empty()) ++row;
        StringGrid1->SetCell(0, row, CurDate);
        StringGrid1->SetCell(1, row, CurSender);
        StringGrid1->SetCell(2, row, CurSubject);
        StringGrid1->SetCell(3, row, CurUidl);
        StringGrid1->SetRowCount(StringGrid1->RowCount() + 1);
        // 7.
        int number = StrToInt(Client->ExtractFirstPart(last));
        bool deleted = false;
        if (Form3->CheckBox1->isChecked() && !decodeFailed) {
            Client->Delete(number);
            deleted = true;
            FetchStep("dele-sent");
        }
        PendingList->Delete(PendingList->Count() - 1);
        ++FFetchedThisCheck;
        // 8., 9.
        if (PendingList->Count() > 0) {
            int total = StrToIntDef(NewMailCountText, 0);
            int k = total - PendingList->Count() + 1;
            SetStatusText("Henter email nummer " + IntToStr(k) + " ud af " + NewMailCountText + " nye emails");
            RetrieveLastPending(deleted);
        } else {
            // A mail the server refused was not fetched: the check does not end as a success.
            if (FRefusedThisCheck > 0)
                SetStatusText("Fejl ved hentning af email");
            else
                SetStatusText("Hentede " + NewMailCountText + " nye emails");
            FinishFetch();
        }
    } catch (...) {
        EndCheck();
        throw;
    }
}

void TForm1::FinishFetch() {
    FRetrStatusLines = 0;
    SaveIndexFiles();
    if (FFetchedThisCheck > 0) {
        // Timers and sockets go on while the sound plays: no check may start meanwhile.
        FPlayingNewMail = true;
        try {
            Sound::PlaySoundFile("NewMail.wav");
        } catch (...) {
            FPlayingNewMail = false;
            throw;
        }
        FPlayingNewMail = false;
    }
    FetchStep("quit");
    EndCheck();
}

void TForm1::SaveIndexFiles() {
    // Each file is written whole and renamed into place; the unique ids last, since they
    // decide at start-up how many stored mails there are.
    FIndexLinesOnDisk = -1;
    AnsiString mail = AppDir + "Mail/";
    DatesList->SaveToFile(mail + "Dates.dat");
    SendersList->SaveToFile(mail + "Senders.dat");
    SubjectsList->SaveToFile(mail + "Subjects.dat");
    UidlList->SaveToFile(mail + "UIDLS.dat");
    FIndexLinesOnDisk = UidlList->Count();
}

void TForm1::StoreIndexEntry() {
    // While the files on disk are known to hold every entry but the new one, the new line is
    // appended to each, the unique id last; otherwise (first mail of this run, or after a
    // failure) all four are written whole. A crash between the appends leaves the other files
    // at most one line longer than "UIDLS.dat": start-up brings them to its count, and the
    // first write of the next run rewrites them whole.
    const int count = UidlList->Count();
    if (FIndexLinesOnDisk < 0 || FIndexLinesOnDisk != count - 1) {
        SaveIndexFiles();
        return;
    }
    FIndexLinesOnDisk = -1;
    AnsiString mail = AppDir + "Mail/";
    AppendLine(mail + "Dates.dat", DatesList->Get(count - 1));
    AppendLine(mail + "Senders.dat", SendersList->Get(count - 1));
    AppendLine(mail + "Subjects.dat", SubjectsList->Get(count - 1));
    AppendLine(mail + "UIDLS.dat", UidlList->Get(count - 1));
    FIndexLinesOnDisk = count;
}

void TForm1::WkPop3Client1Error(TObject *, int, int, const AnsiString &) {
    ErrorBox("Serveren er nede");
    SetStatusText("Fejl ved hentning af email");
    EndCheck();
}
