// Mail check of the main window: the listing, fetching each new message into
// the local mail store (MailStore.h) and the periodic check.
#include "Unit1.h"

#include "AnsiText.h"
#include "Forms.h"
#include "HeaderText.h"
#include "Sound.h"
#include "Unit3.h"

#include <climits>
#include <set>
#include <unordered_set>

namespace {

// RFC 1939 unique ids: 1 to 70 characters in 0x21..0x7E. Longer ones are taken too.
bool IsUsableUidl(const AnsiString &Uidl) {
    if (Uidl.empty()) return false;
    for (unsigned char c : Uidl)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// The grid is painted at most this often while mails arrive (milliseconds).
constexpr int GridPaintInterval = 100;
// How often what has arrived of a message text is written ahead (milliseconds), and how much
// at least and at most each time.
constexpr int TextWriteInterval = 10;
constexpr int64_t TextWriteMinBytes = 1 << 20, TextWriteMaxBytes = 4 << 20;

// The status line of a check that failed.
const char *const FetchFailedStatus = "Fejl ved hentning af email";

}  // namespace

bool TForm1::Pop3Busy() const { return WkPop3Client1->State() != psNoOp || FPlayingNewMail || Sound::IsPlaying(); }

void TForm1::HoldGridPaint() {
    // A fast fetch adds hundreds of rows a second; painting the grid after each one would
    // cost more than the fetch itself, so it is painted at most ten times a second.
    if (!FGridPaintTimer) {
        FGridPaintTimer = new QTimer(this);
        FGridPaintTimer->setSingleShot(true);
        FGridPaintTimer->setInterval(GridPaintInterval);
        connect(FGridPaintTimer, &QTimer::timeout, this, [this] { StringGrid1->setUpdatesEnabled(true); });
    }
    if (!FGridPaintTimer->isActive()) {
        StringGrid1->setUpdatesEnabled(false);
        FGridPaintTimer->start();
    }
}

void TForm1::BeginMessageText() {
    // Written in one go once it is complete, the text of a 20 MiB mail would hold up the
    // window; it goes to its file in pieces while it arrives.
    if (!FTextTimer) {
        FTextTimer = new QTimer(this);
        FTextTimer->setInterval(TextWriteInterval);
        connect(FTextTimer, &QTimer::timeout, this, [this] {
            if (!FClosed && WkPop3Client1->State() == psRetr) {
                FStore->WriteTextSoFar(TextWriteMinBytes, TextWriteMaxBytes);
            } else {
                // The retrieval ended without a message (the connection went away).
                EndMessageText();
                if (!FClosed) FStore->DropText();
            }
        });
    }
    FStore->BeginText(LastMailNumber + 1, WkPop3Client1->Message());
    FTextTimer->start();
}

void TForm1::EndMessageText() {
    if (FTextTimer) FTextTimer->stop();
}

void TForm1::EndCheck() {
    EndMessageText();
    FStore->DropText();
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
        SetStatusText(FetchFailedStatus);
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
    // The countdown starts afresh from this check; the next tick is skipped.
    Timer1->SetEnabled(false);
    SkipNextTick = true;
    if (AutoCheckEnabled) Timer1->SetEnabled(true);
    // Settings.
    if (AskForMissingSetting({{&Pop3Username, "Du mangler at angive POP3 brugernavn!"},
                              {&Pop3Password, "Du mangler at angive POP3 adgangskode!"},
                              {&Pop3Server, "Du mangler at angive POP3 serveren!"}}))
        return;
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
        Timer1->SetInterval(MillisecondsPerMinute);
        SkipNextTick = true;
        Timer1->SetEnabled(true);
        return;
    }
    SkipNextTick = true;
    Timer1->SetInterval(int64_t(AutoCheckMinutes) * MillisecondsPerMinute);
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
            std::set<AnsiString> listed;
            std::vector<std::pair<AnsiString, int>> storedListed;
            for (int i = 0; i < Response->Count(); ++i) {
                const AnsiString &line = Response->Get(i);
                // The message number: a positive decimal that fits an int.
                int64_t number = 0;
                AnsiString uidl = Client->ExtractSecondPart(line);
                if (!ReadDecimal(Client->ExtractFirstPart(line), 1, INT_MAX, number) || !IsUsableUidl(uidl)) continue;
                listed.insert(uidl);
                if (stored.count(uidl)) storedListed.push_back({uidl, int(number)});
                if (stored.count(uidl) || !pending.insert(uidl).second) continue;
                PendingList->Add(line);
            }
            // Stored mails whose deletion was asked for but never reached the server (the
            // program ended before QUIT): deleted now.
            FDueDeletes.clear();
            std::set<AnsiString> due = FStore->DeletesDue(listed);
            for (const auto &[uidl, number] : storedListed)
                if (due.count(uidl)) FDueDeletes.push_back(number);
            NewMailCountText = IntToStr(PendingList->Count());
            Label10->setText(AnsiToQt(NewMailCountText));
            Label10->adjustSize();
            LastMailNumber = UidlList->Count();
            FetchStep("listed");
        }
        if (PendingList->Count() == 0) {
            // After a socket error the status keeps "Fejl ved hentning af email".
            if (Task != ptError && Client->GetConnected()) SetStatusText("Der er ingen nye emails");
            SendDueDeletes();
            EndCheck();
        } else {
            SetStatusText("Der er " + NewMailCountText + " nye emails");
            RetrieveLastPending(SendDueDeletes());
        }
    } catch (...) {
        // Never "Henter email nummer ..." left standing over a check that ended.
        SetStatusText(FetchFailedStatus);
        EndCheck();
        throw;
    }
}

int TForm1::SendDueDeletes() {
    int sent = 0;
    if (WkPop3Client1->GetConnected())
        for (int number : FDueDeletes) {
            WkPop3Client1->Delete(number);
            ++sent;
        }
    FDueDeletes.clear();
    return sent;
}

void TForm1::RetrieveLastPending(int DeletesBefore) {
    int number = StrToInt(WkPop3Client1->ExtractFirstPart(PendingList->Get(PendingList->Count() - 1)));
    // Each DELE sent just before adds a status line in psRetr ahead of the RETR's own.
    FRetrStatusLines = DeletesBefore + 1;
    WkPop3Client1->Retrieve(number);
}

// ------------------------------------------------------------------ replies

void TForm1::WkPop3Client1Response(TWkCustomPop3Client *Client, TWkPop3States ResponseTo, const AnsiString &Code,
                                   const AnsiString &Response) {
    bool retrReply = false;
    if (ResponseTo == psRetr && FRetrStatusLines > 0) retrReply = --FRetrStatusLines == 0;
    if (Code == "-ERR") {
        if (ResponseTo == psUser || ResponseTo == psPass) {
            ShowErrorBox("Forkert brugernavn eller adgangskode");
            SetStatusText(FetchFailedStatus);
            EndCheck();
        } else if (ResponseTo == psConnect) {
            ShowErrorBox(ServerDownText);
            SetStatusText(FetchFailedStatus);
            // Left open, the connection would take the next check's UIDL without a log-on.
            EndCheck();
        } else if (ResponseTo == psRetr) {
            SetStatusText(FetchFailedStatus);
            if (retrReply) {
                EndMessageText();
                FStore->DropText();
            }
            if (retrReply && PendingList->Count() > 0) {
                // The server refused this message: skip it and go on with the next one.
                try {
                    ++FRefusedThisCheck;
                    PendingList->Delete(PendingList->Count() - 1);
                    if (PendingList->Count() > 0)
                        RetrieveLastPending(0);
                    else
                        FinishFetch();
                } catch (...) {
                    EndCheck();
                    throw;
                }
            }
        } else {
            SetStatusText(FetchFailedStatus);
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
        if (retrReply) BeginMessageText();
        FetchStep(retrReply ? "retr-reply" : "dele-reply");
    }
}

void TForm1::WkPop3Client1Progress(TWkCustomPop3Client *, uint32_t CharsTransferred) {
    if (RetrieveSize > 0)
        ProgressBar1->SetPosition(CharsTransferred > uint32_t(INT_MAX) ? INT_MAX : int(CharsTransferred));
}

// ------------------------------------------------------------------ a message arrived

void TForm1::WkPop3Client1Message(TWkCustomPop3Client *Client, TWkMailMessage *Message) {
    EndMessageText();
    try {
        MessageBeep(0);
        ProgressBar1->SetPosition(ProgressBar1->Max());
        // The text is stored as it was received. A message that did not decode
        // stays on the server.
        const bool decodeFailed = Client->GetMessageDecodeFailed();
        const AnsiString last = PendingList->Get(PendingList->Count() - 1);
        const int number = StrToInt(Client->ExtractFirstPart(last));
        const bool deleting = Form3->CheckBox1->isChecked() && !decodeFailed;
        const int fileNumber = LastMailNumber + 1;
        bool saved = false;
        try {
            FStore->StoreMessageText(fileNumber, Message);
            saved = true;
            FetchStep("saved");
            ReadMessageSummary();
            CurSubject = TMailStore::IndexEntry(CurSubject);
            CurSender = TMailStore::IndexEntry(CurSender);
            CurDate = TMailStore::IndexEntry(CurDate);
            CurUidl = Client->ExtractSecondPart(last);
            // Marked before it is indexed: a stored mail whose DELE never reached the server
            // is deleted by the next check.
            if (deleting) FStore->MarkForDelete(CurUidl);
            // In the index before the server may delete it.
            FStore->AddEntry(CurDate, CurSender, CurSubject, CurUidl);
        } catch (...) {
            // A store that cannot be written (a full disk) records nothing and deletes
            // nothing. The check ends here: every further mail would fail the same way.
            if (saved) DeleteFile(FStore->MessagePath(fileNumber));
            SetStatusText(FetchFailedStatus);
            throw;
        }
        LastMailNumber = fileNumber;
        FetchStep("indexed");
        // New-mail grid: first empty row from row 1, one empty row stays below.
        HoldGridPaint();
        int row = 1;
        while (!StringGrid1->Cell(0, row).empty()) ++row;
        StringGrid1->SetCell(0, row, CurDate);
        StringGrid1->SetCell(1, row, CurSender);
        StringGrid1->SetCell(2, row, CurSubject);
        StringGrid1->SetCell(3, row, CurUidl);
        StringGrid1->SetRowCount(StringGrid1->RowCount() + 1);
        if (deleting) {
            Client->Delete(number);
            FetchStep("dele-sent");
        }
        PendingList->Delete(PendingList->Count() - 1);
        ++FFetchedThisCheck;
        // The next pending mail, or the end of the check.
        if (PendingList->Count() > 0) {
            int total = StrToIntDef(NewMailCountText, 0);
            int k = total - PendingList->Count() + 1;
            SetStatusText("Henter email nummer " + IntToStr(k) + " ud af " + NewMailCountText + " nye emails");
            RetrieveLastPending(deleting ? 1 : 0);
        } else {
            // A mail the server refused was not fetched: the check does not end as a success.
            if (FRefusedThisCheck > 0)
                SetStatusText(FetchFailedStatus);
            else
                SetStatusText("Hentede " + NewMailCountText + " nye emails");
            FinishFetch();
        }
    } catch (...) {
        // Never "Henter email nummer ..." left standing over a check that ended.
        SetStatusText(FetchFailedStatus);
        EndCheck();
        throw;
    }
}

void TForm1::FinishFetch() {
    FRetrStatusLines = 0;
    try {
        FStore->SaveIndex();
    } catch (...) {
        SetStatusText(FetchFailedStatus);
        throw;
    }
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

void TForm1::WkPop3Client1Error(TObject *, int, int, const AnsiString &) {
    ShowErrorBox(ServerDownText);
    SetStatusText(FetchFailedStatus);
    EndCheck();
}
