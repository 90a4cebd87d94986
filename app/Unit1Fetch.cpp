// Mail check of the main window: the listing, fetching each new message into
// the local mail store (MailStore.h) and the periodic check.
#include "Unit1.h"

#include "AnsiText.h"
#include "Forms.h"
#include "HeaderText.h"
#include "Sound.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <unordered_map>

namespace {

// The grid is painted at most this often while mails arrive (milliseconds).
constexpr int GridPaintInterval = 100;
// How often what has arrived of a message text is written ahead (milliseconds), and how much
// at least and at most each time.
constexpr int TextWriteInterval = 10;
constexpr int64_t TextWriteMinBytes = 1 << 20, TextWriteMaxBytes = 4 << 20;

// The status line of a check that failed.
const char* const FetchFailedStatus = "Fejl ved hentning af email";
// The box of a check whose mailbox listing passed its bound (UTF-8).
const char* const MailboxTooLargeText =
    "Postkassen på serveren er for stor til at blive listet: listen over dens emails fylder mere end "
    "64 MB. Der er ikke hentet nogen emails. Slet nogle af dem på serveren, og prøv igen.";

}  // namespace

// The client is idle (psNoOp) while the NOOP that confirms a check's last mail is out: the
// check itself says whether it has ended.
bool TForm1::Pop3Busy() const {
    return FCheckRunning || WkPop3Client1->State() != psNoOp || FPlayingNewMail || Sound::IsPlaying() || FCommitThread;
}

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

void TForm1::ShowCheckBox(const AnsiString& Text) {
    ++FCheckBoxes;
    struct Closed {
        int& N;
        ~Closed() { --N; }
    } closed{FCheckBoxes};
    ShowErrorBox(Text);
}

void TForm1::EndCheck(bool Quit) {
    EndMessageText();
    FStore->DropText();
    // The last mail's text and model are stored: let them go now, not at the next check.
    WkPop3Client1->Message()->NewMessage();
    if (FGridPaintTimer && FGridPaintTimer->isActive()) {
        FGridPaintTimer->stop();
        StringGrid1->setUpdatesEnabled(true);
    }
    FCheckRunning = false;
    FCheck.BetweenSessions = false;
    if (Quit && !FStore->StillLockedFolder() && WkPop3Client1->GetConnected()) {
        // The mails of this session are in a folder that is gone or not ours: a QUIT would
        // make the server delete them. Dropped, the connection deletes nothing.
        WkPop3Client1->ccAbortSocket(WkPop3Client1->GetSocketHandle(), WSAECONNRESET);
    } else if (Quit) {
        FCheck.QuitSent = WkPop3Client1->GetConnected();
        WkPop3Client1->Quit();
    }
    NoteTooLargeMails();
}

void TForm1::QuitAnswered(const AnsiString& Code) {
    FCheck.QuitSent = false;
    const bool ok = Code == "+OK";
    // The server has carried out the session's accepted DELEs: their marks go.
    if (ok) FStore->DropMarks(FCheck.TakeDeletesAccepted());
    if (!ok) SetStatusText(FetchFailedStatus);
    if (!FCheckRunning) return;  // the check's last QUIT
    // The first session's QUIT: the remembered mails follow in a new session, once this one
    // has closed.
    if (!ok) {
        EndCheck(false);
        return;
    }
    FCheck.BetweenSessions = true;
    QMetaObject::invokeMethod(
        this, [this] { StartSecondSession(); }, Qt::QueuedConnection);
}

void TForm1::StartSecondSession() {
    if (FClosed || !FCheckRunning || !FCheck.BetweenSessions) return;
    FCheck.BetweenSessions = false;
    FCheck.BeginSecondSession();
    try {
        WkPop3Client1->CheckUIDLs(Pop3Server);
    } catch (const std::exception& e) {
        SetStatusText(FetchFailedStatus);
        EndCheck();
        if (Application) Application->ShowException(e);
    }
}

void TForm1::NoteTooLargeMails() {
    // Each such mail once while the program runs, after the conversation has been ended.
    const std::vector<TListedMail> named = FCheck.TakeTooLargeToName();
    if (named.empty()) return;
    AnsiString text;
    for (const TListedMail& m : named) {
        if (!text.empty()) text += "\n";
        text += "Email nummer " + IntToStr(m.Number) + Utf8ToAnsi(" på serveren") +
                (m.Size >= 0 ? " (" + IntToStr(m.Size) + " bytes)" : AnsiString()) +
                Utf8ToAnsi(" er større end 256 MB og bliver liggende på serveren.");
    }
    ShowCheckBox(text);
}

void TForm1::AbandonCheck() {
    // A stored mail whose end the server never showed does not count: its file goes and it is
    // fetched again after the others next time.
    if (FCheck.HasUnconfirmed()) {
        const TMailCheck::TUnconfirmed u = FCheck.TakeUnconfirmed();
        FStore->RemoveMessageFile(u.FileNumber);
        FCheck.RememberFailure(u.Mail.Uidl, false);
    } else if (FCheck.Asked() && FCheck.HasNext()) {
        FCheck.RememberFailure(FCheck.Next().Uidl, false);
    }
    FCheck.SetAsked(false);
}

void TForm1::WkPop3Client1StateChange(TWkCustomPop3Client* Client, TWkPop3States State) {
    // The server went away in the middle of a check without an error of the socket layer:
    // say so instead of leaving "Henter email nummer ..." on the status line.
    if (State == psNoOp && FCheckRunning && !FCheck.BetweenSessions && !Client->GetConnected() &&
        Client->State() == psNoOp) {
        AbandonCheck();
        SetStatusText(FetchFailedStatus);
        EndCheck();
    }
}

void TForm1::FetchStep(const char* Point) {
    if (OnFetchStep) OnFetchStep(Point);
}

void TForm1::Button11Click(QObject*) { CheckMail(false); }

void TForm1::CheckMail(bool ByTimer) {
    // One conversation at a time: a second listing in the middle of a retrieval would be
    // answered in the wrong state, and the message object is shared with the display.
    // Nor while a box of an earlier check is open: timed checks would pile box on box.
    if (Pop3Busy() || FCheckBoxes > 0 || (Application && Application->ExceptionBoxesOpen() > 0)) {
        if (!ByTimer) MessageBeep(0);
        return;
    }
    // The countdown starts afresh from this check; the next tick is skipped.
    Timer1->SetEnabled(false);
    SkipNextTick = true;
    if (AutoCheckEnabled) Timer1->SetEnabled(true);
    // Settings.
    bool missing;
    {
        ++FCheckBoxes;
        struct Closed {
            int& N;
            ~Closed() { --N; }
        } closed{FCheckBoxes};
        missing = AskForMissingSetting({{&Pop3Username, "Du mangler at angive POP3 brugernavn!"},
                                        {&Pop3Password, "Du mangler at angive POP3 adgangskode!"},
                                        {&Pop3Server, "Du mangler at angive POP3 serveren!"}});
    }
    if (missing) return;
    if (!IsHostText(Pop3Server)) {
        ShowCheckBox("POP3 serveren \"" + Pop3Server +
                     "\" er ikke gyldig. Angiv den som navn eller navn:port med en port fra 1 til 65535.");
        SetStatusText(FetchFailedStatus);
        return;
    }
    // Nothing is fetched for a folder that may belong to another copy of the program now.
    try {
        FStore->CheckFolder();
    } catch (const EMailFolderChanged& e) {
        ShowCheckBox(e.Message);
        SetStatusText(FetchFailedStatus);
        return;
    }
    PendingList->Clear();
    FCheck.Begin(DeleteFetchedMail);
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

void TForm1::Timer1Timer(QObject*) {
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

void TForm1::WkPop3Client1TaskComplete(TWkCustomPop3Client* Client, TWkPop3Tasks Task, TStringList* Response) {
    try {
        if (Task == ptUIDL && Client->GetConnected()) {
            // The sizes come with a second listing; the check is planned when both are in.
            // Taken over, not copied: the listing of a large mailbox is large.
            FCheck.SetUidlLines(std::move(Response->Lines()));
            Client->ListAll();
            return;
        }
        // After a socket error the status keeps "Fejl ved hentning af email".
        if (Task != ptError && Client->GetConnected()) SetStatusText("Der er ingen nye emails");
        EndCheck();
    } catch (...) {
        SetStatusText(FetchFailedStatus);
        EndCheck();
        throw;
    }
}

void TForm1::WkPop3Client1MultiLineResponse(TWkCustomPop3Client* Client, TWkPop3States ResponseTo,
                                            TStringList* Response) {
    if (ResponseTo != psList || !FCheckRunning) return;
    try {
        // Before anything is written, and before any mail is asked for that could not be.
        FStore->CheckFolder();
        // Stored mails whose deletion was asked for but never reached the server (the program
        // ended before QUIT), with the sizes their marks name: the plan says which are deleted.
        const std::vector<AnsiString>& uidls = UidlList->Lines();
        std::set<AnsiString> stored(uidls.begin(), uidls.end());
        FCheck.SetListLines(Response->Lines());
        FCheck.Plan(stored, FStore->DeletesDue(FCheck.ListedIds()));
        const bool first = FCheck.Session() == 1;
        if (first) {
            NewMailCountText = IntToStr(FCheck.NewCount());
            Label10->setText(AnsiToQt(NewMailCountText));
            Label10->adjustSize();
        }
        LastMailNumber = UidlList->Count();
        FetchStep("listed");
        if (FCheck.HasNext()) {
            if (first) SetStatusText("Der er " + NewMailCountText + " nye emails");
            FetchNext();
        } else if (!first) {
            // The remembered mails are gone from the server.
            SendDueDeletes();
            FinishFetch();
        } else if (FCheck.SecondSessionDue()) {
            SetStatusText("Der er " + NewMailCountText + " nye emails");
            SendDueDeletes();
            FetchStep("quit");
            FCheck.QuitSent = true;
            Client->Quit();
        } else {
            // Mails too large to fetch are new mails all the same.
            if (!FCheck.CurrentPlan().TooLarge.empty())
                SetStatusText(FetchFailedStatus);
            else if (Client->GetConnected())
                SetStatusText("Der er ingen nye emails");
            SendDueDeletes();
            EndCheck();
        }
    } catch (...) {
        SetStatusText(FetchFailedStatus);
        EndCheck();
        throw;
    }
}

int TForm1::SendDueDeletes() {
    int sent = 0;
    if (WkPop3Client1->GetConnected())
        for (const TListedMail& m : FCheck.DeletesDue) {
            WkPop3Client1->Delete(m.Number);
            FCheck.DeleteSent(m);
            FetchStep("dele-sent");
            ++sent;
        }
    FCheck.DeletesDue.clear();
    return sent;
}

void TForm1::FetchNext() {
    // The deletions confirmed so far go out with the next command; their replies come first.
    const int deletes = SendDueDeletes();
    if (FCheck.HasUnconfirmed() && (!FCheck.HasNext() || FCheck.NextFailedBefore())) {
        // The last mail, or the one before a mail that failed before: its end is shown by the
        // reply to a NOOP before anything else is asked.
        FCheck.StatusLinesDue = deletes + 1;
        WkPop3Client1->NoOp();
        return;
    }
    if (!FCheck.HasNext()) {
        FinishFetch();
        return;
    }
    if (FCheck.Left() < FCheck.NewCount()) {
        const int k = FCheck.NewCount() - FCheck.Left() + 1;
        SetStatusText("Henter email nummer " + IntToStr(k) + " ud af " + NewMailCountText + " nye emails");
    }
    FCheck.StatusLinesDue = deletes + 1;
    FCheck.SetAsked(true);
    WkPop3Client1->Retrieve(FCheck.Next().Number);
}

void TForm1::ConfirmMail() {
    // Nothing of the text came after its ".": the mail counts now.
    const TMailCheck::TUnconfirmed u = FCheck.TakeUnconfirmed();
    try {
        // Marked before it is indexed: a stored mail whose DELE never reached the server is
        // deleted by the next check.
        if (FCheck.Deleting() && !u.KeepOnServer) FStore->MarkForDelete(u.Mail.Uidl, u.Mail.Size);
        // In the index before the server may delete it.
        FStore->AddEntry(u.Date, u.Sender, u.Subject, u.Mail.Uidl);
    } catch (...) {
        FStore->RemoveMessageFile(u.FileNumber);
        FCheck.StoreFailed(u.Mail);
        SetStatusText(FetchFailedStatus);
        throw;
    }
    LastMailNumber = u.FileNumber;
    CurDate = u.Date;
    CurSender = u.Sender;
    CurSubject = u.Subject;
    CurUidl = u.Mail.Uidl;
    FCheck.Forget(u.Mail.Uidl);
    ++FCheck.Fetched;
    FetchStep("indexed");
    // New-mail grid: first empty row from row 1, one empty row stays below.
    HoldGridPaint();
    const int row = StringGrid1->FirstEmptyRow(0, 1);
    StringGrid1->SetCell(0, row, CurDate);
    StringGrid1->SetCell(1, row, CurSender);
    StringGrid1->SetCell(2, row, CurSubject);
    StringGrid1->SetCell(3, row, CurUidl);
    StringGrid1->SetRowCount(StringGrid1->RowCount() + 1);
    if (FCheck.Deleting() && !u.KeepOnServer) FCheck.DeletesDue.push_back(u.Mail);
}

void TForm1::WkPop3Client1Response(TWkCustomPop3Client* Client, TWkPop3States ResponseTo, const AnsiString& Code,
                                   const AnsiString& Response) {
    // Its DELE counts as done only once accepted; a refused one keeps its mark for the next check.
    if (Client->GetAnswersDelete()) FCheck.DeleteAnswered(Code == "+OK");
    // The reply to the check's QUIT is the last one due (after a refused DELE it comes in psNoOp).
    if (FCheck.QuitSent && Client->GetRepliesDue() == 0) {
        QuitAnswered(Code);
        return;
    }
    bool ownReply = false;
    if ((ResponseTo == psRetr || ResponseTo == psNoOp) && FCheck.StatusLinesDue > 0)
        ownReply = --FCheck.StatusLinesDue == 0;
    if (FCheckRunning && FCheck.HasUnconfirmed()) {
        // A status line after a mail's "." shows that its text ended there.
        try {
            ConfirmMail();
        } catch (...) {
            EndCheck();
            throw;
        }
    }
    if (Code == "-ERR") {
        if (ResponseTo == psUser || ResponseTo == psPass) {
            ShowCheckBox("Forkert brugernavn eller adgangskode");
            SetStatusText(FetchFailedStatus);
            EndCheck();
        } else if (ResponseTo == psConnect) {
            ShowCheckBox(ServerDownText);
            SetStatusText(FetchFailedStatus);
            // Left open, the connection would take the next check's UIDL without a log-on.
            EndCheck();
        } else if (ResponseTo == psRetr) {
            SetStatusText(FetchFailedStatus);
            if (ownReply && FCheckRunning) {
                // The server refused this message: skip it and go on with the next one.
                EndMessageText();
                FStore->DropText();
                try {
                    ++FCheck.Failed;
                    FCheck.Advance();
                    FetchNext();
                } catch (...) {
                    EndCheck();
                    throw;
                }
            }
        } else if (ResponseTo == psNoOp && FCheckRunning) {
            // A refused NOOP still shows where the text before it ended. The client drops to
            // idle after this reply, so the check goes on once it has.
            if (ownReply)
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (FClosed || !FCheckRunning) return;
                        try {
                            FetchNext();
                        } catch (const std::exception& e) {
                            EndCheck();
                            Application->ShowException(e);
                        }
                    },
                    Qt::QueuedConnection);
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
        if (ownReply) BeginMessageText();
        FetchStep(ownReply ? "retr-reply" : "dele-reply");
    } else if (Code == "+OK" && ResponseTo == psNoOp && FCheckRunning) {
        FetchStep(ownReply ? "noop-reply" : "dele-reply");
        if (ownReply) {
            try {
                FetchNext();
            } catch (...) {
                SetStatusText(FetchFailedStatus);
                EndCheck();
                throw;
            }
        }
    }
}

void TForm1::WkPop3Client1Progress(TWkCustomPop3Client*, uint32_t CharsTransferred) {
    if (RetrieveSize > 0)
        ProgressBar1->SetPosition(CharsTransferred > uint32_t(INT_MAX) ? INT_MAX : int(CharsTransferred));
}

void TForm1::WkPop3Client1Message(TWkCustomPop3Client* Client, TWkMailMessage* Message) {
    EndMessageText();
    if (!FCheckRunning || !FCheck.HasNext()) return;
    std::exception_ptr storeError;
    try {
        MessageBeep(0);
        ProgressBar1->SetPosition(ProgressBar1->Max());
        const TListedMail mail = FCheck.Next();
        const int fileNumber = LastMailNumber + 1;
        auto unconfirmed = [&] {
            const TMessageSummary summary = ReadMessageSummary();
            TMailCheck::TUnconfirmed u;
            u.Mail = mail;
            u.FileNumber = fileNumber;
            u.Subject = TMailStore::IndexEntry(summary.Subject);
            u.Sender = TMailStore::IndexEntry(summary.Sender);
            u.Date = TMailStore::IndexEntry(summary.Date);
            // A message that did not decode stays on the server.
            u.KeepOnServer = Client->GetMessageDecodeFailed();
            return u;
        };
        if (FStore->TextWrittenAhead()) {
            // A large text: the sync of its file may wait long for the disk, so it runs beside
            // the window; the check goes on once the file is in place.
            std::unique_ptr<TAtomicFile> file;
            try {
                file = FStore->FinishText(fileNumber, Message);
            } catch (const EMailFolderChanged&) {
                throw;  // as below: the check ends
            } catch (...) {
                storeError = std::current_exception();
            }
            if (file) {
                CommitInBackground(std::move(file), unconfirmed());
                return;
            }
        }
        bool saved = false;
        try {
            if (storeError) std::rethrow_exception(storeError);
            // The text is stored as it was received; it counts once the server's next status
            // line shows that it ended at its ".".
            FStore->StoreMessageText(fileNumber, Message);
            saved = true;
            FetchStep("saved");
            FCheck.SetUnconfirmed(unconfirmed());
        } catch (const EMailFolderChanged&) {
            // Not this mail's fault, and nothing else can be stored either: the check ends.
            throw;
        } catch (...) {
            if (saved) FStore->RemoveMessageFile(fileNumber);
            CountStoreFailed(mail);
            storeError = std::current_exception();
        }
        FCheck.Advance();
        FetchNext();
    } catch (...) {
        // Never "Henter email nummer ..." left standing over a check that ended.
        SetStatusText(FetchFailedStatus);
        EndCheck();
        throw;
    }
    if (storeError) std::rethrow_exception(storeError);
}

void TForm1::CountStoreFailed(const TListedMail& Mail) {
    // A store that cannot be written (a full disk) records nothing and deletes nothing; smaller
    // mails may still fit.
    FCheck.StoreFailed(Mail);
    ++FCheck.Failed;
    SetStatusText(FetchFailedStatus);
}

void TForm1::CommitInBackground(std::unique_ptr<TAtomicFile> File, const TMailCheck::TUnconfirmed& Mail) {
    struct TJob {
        std::unique_ptr<TAtomicFile> File;
        std::exception_ptr Error;
    };
    auto job = std::make_shared<TJob>();
    job->File = std::move(File);
    // The thread touches nothing but the file: the check waits, nothing is sent meanwhile.
    QThread* thread = QThread::create([job] {
        try {
            job->File->Commit();
        } catch (...) {
            job->Error = std::current_exception();
        }
        job->File.reset();  // a file not committed goes
    });
    FCommitThread = thread;
    connect(thread, &QThread::finished, this, [this, thread, job, Mail] {
        thread->wait();
        thread->deleteLater();
        FCommitThread = nullptr;
        if (!FClosed) MessageCommitted(Mail, job->Error);
    });
    thread->start();
}

void TForm1::MessageCommitted(const TMailCheck::TUnconfirmed& Mail, std::exception_ptr Error) {
    if (!FCheckRunning || !FCheck.HasNext() || !(FCheck.Next() == Mail.Mail)) {
        // The check ended while the file was written (the server went away): it counts for
        // nothing, as a mail whose end the server never confirmed.
        if (!Error) FStore->RemoveMessageFile(Mail.FileNumber);
        return;
    }
    try {
        if (Error) {
            CountStoreFailed(Mail.Mail);
        } else {
            FetchStep("saved");
            FCheck.SetUnconfirmed(Mail);
        }
        FCheck.Advance();
        FetchNext();
    } catch (...) {
        SetStatusText(FetchFailedStatus);
        EndCheck();
        throw;
    }
    if (Error) std::rethrow_exception(Error);
}

void TForm1::FinishFetch() {
    FCheck.StatusLinesDue = 0;
    const bool secondSession = FCheck.SecondSessionDue();
    // A mail not fetched (refused, failed, too large) does not end the check as a success.
    if (!secondSession) {
        if (FCheck.Failed > 0 || !FCheck.CurrentPlan().TooLarge.empty())
            SetStatusText(FetchFailedStatus);
        else
            SetStatusText("Hentede " + NewMailCountText + " nye emails");
    }
    try {
        FStore->SaveIndex();
    } catch (const EMailFolderChanged&) {
        SetStatusText(FetchFailedStatus);
        throw;  // always told; the check ends without QUIT
    } catch (...) {
        SetStatusText(FetchFailedStatus);
        // Each mail's entry was appended when it was stored; a failed rewrite after a failed
        // store has the same cause and is not told twice.
        if (FCheck.Failed == 0) throw;
    }
    if (FCheck.Fetched > FCheck.Announced) {
        FCheck.Announced = FCheck.Fetched;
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
    if (secondSession) {
        // Its DELEs take effect before any remembered mail is asked for.
        FCheck.QuitSent = true;
        WkPop3Client1->Quit();
        return;
    }
    EndCheck();
}

void TForm1::WkPop3Client1Error(TObject*, int, int ErrCode, const AnsiString&) {
    // After the check was ended (a QUIT the server never answers) there is nothing to tell; nor
    // while the check's box is open (the same end, reported again while the user reads it).
    if (!FCheckRunning || FCheckBoxes > 0) return;
    const bool tooLarge = ErrCode == WkErrResponseTooLong || ErrCode == WkErrLineTooLong;
    // While the mail before is unconfirmed, the asked mail's reply has not come: an over-long
    // line then is the end of the mail before, not the asked mail's text.
    if (tooLarge && WkPop3Client1->GetRetrieveFailed() && FCheck.Asked() && !FCheck.HasUnconfirmed()) {
        // Too large to fetch: told in the check's note, not as a server that is down.
        FCheck.RetrievalTooLarge();
        FCheck.SetAsked(false);
    } else if (ErrCode == WkErrResponseTooLong && WkPop3Client1->GetListingTooLarge()) {
        // Nothing was asked for yet: the mailbox itself is past what a check can list.
        AbandonCheck();
        ShowCheckBox(Utf8ToAnsi(MailboxTooLargeText));
    } else {
        AbandonCheck();
        ShowCheckBox(ServerDownText);
    }
    SetStatusText(FetchFailedStatus);
    EndCheck();
}
