#include "WkSmtp.h"

#include <algorithm>
#include <cstring>

#include "WkUtils.h"

namespace {

const char* const CrLf = "\r\n";
// Largest chunk of message text handed to the socket layer in one call.
constexpr size_t MaxChunk = 1460;
// The text waits once this much of it is queued and not yet written, until half has gone: a
// queued text has not reached the server, and the memory stays bounded.
constexpr uint64_t MaxQueuedText = 1u << 20;
// Longest single wait for the queued text to move, ms (the loop looks again after it).
constexpr uint32_t PaceWaitMs = 100;

bool IsAuthState(TWkSmtpStates s) { return s == ssAuthLogin || s == ssAuthUser || s == ssAuthPass; }

// A command argument must not end the command line early: a CR or LF in a
// domain, an address or a user text would let it inject further commands.
AnsiString WithoutLineBreaks(const AnsiString& s) {
    if (s.find_first_of("\r\n") == AnsiString::npos) return s;
    AnsiString r;
    r.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') r += c;
    return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One "@" between two non-empty parts, printable ASCII without blanks or the characters that
// would make it a list, a group, a route or a quoted part.
bool IsPlainAddress(const AnsiString& a) {
    const size_t at = a.find('@');
    if (at == AnsiString::npos || at == 0 || at + 1 == a.size() || a.find('@', at + 1) != AnsiString::npos)
        return false;
    for (unsigned char c : a)
        if (c <= 0x20 || c >= 0x7F || std::strchr("()<>[]:;\\,\"", c)) return false;
    return true;
}

// A whole RFC 5322 quoted-string: its content, the escapes undone.
bool Unquote(const AnsiString& t, AnsiString& Out) {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
    Out.clear();
    for (size_t i = 1; i + 1 < t.size(); ++i) {
        char c = t[i];
        if (c == '"') return false;
        if (c == '\\') {
            if (i + 2 >= t.size()) return false;  // it escapes the closing quote
            c = t[++i];
        }
        Out += c;
    }
    return true;
}

AnsiString WithoutBlanksAround(const AnsiString& s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == AnsiString::npos) return AnsiString();
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool SmtpRefusalEndsTask(TWkSmtpStates ResponseTo, int Code) {
    if (Code < 400) return false;
    return Code == SmtpClosingCode || !(ResponseTo == ssEhlo || IsAuthState(ResponseTo));
}

TWkSmtpReplyLine ClassifySmtpReply(const AnsiString& Line) {
    TWkSmtpReplyLine r;
    if (Line.size() < 3 || !IsDigit(Line[0]) || !IsDigit(Line[1]) || !IsDigit(Line[2])) return r;
    r.Code = (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
    r.Kind = Line.size() > 3 && Line[3] == '-' ? rkContinuation : rkFinal;
    return r;
}

TWkCustomSmtpClient::TWkCustomSmtpClient(TObject* AOwner)
    : TWkCustomEmailClass(AOwner),
      Attachments(new TStringList),
      FMessage(new TWkMailMessage),
      FResponseLines(new TStringList),
      FRecipientsLeft(new TStringList) {
    DefaultPort = 25;
    XMailer = "Wirekit " + WkShortVersion();
}

TWkCustomSmtpClient::~TWkCustomSmtpClient() {
    FMessage.reset();
    delete Attachments;
    FResponseLines.reset();
    FRecipientsLeft.reset();
}

void TWkCustomSmtpClient::SetMessage(TWkMailMessage* Value) {
    if (Value && Value != FMessage.get()) FMessage->Assign(Value);
}

TWkCodingProgressEvent TWkCustomSmtpClient::GetOnCodingProgress() const { return FMessage->OnCodingProgress; }

void TWkCustomSmtpClient::SetOnCodingProgress(const TWkCodingProgressEvent& Handler) {
    FMessage->OnCodingProgress = Handler;
}

void TWkCustomSmtpClient::SetIdleTimeout(uint32_t Ms) {
    FIdleTimeout = Ms;
    if (GetConnected() && !FAwaitingFinalReply) TWkCustomClient::SetIdleTimeout(Ms);
}

void TWkCustomSmtpClient::WaitForFinalReply(bool Waiting) {
    FAwaitingFinalReply = Waiting;
    if (GetConnected())
        TWkCustomClient::SetIdleTimeout(Waiting ? std::max(FIdleTimeout, FFinalReplyTimeout) : FIdleTimeout);
}

void TWkCustomSmtpClient::SetState(TWkSmtpStates Value) {
    FState = Value;
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkStateChange, Value);
    PostMessage(WkMsgSmtpEvent, 1, Value);
}

void TWkCustomSmtpClient::SetTask(TWkSmtpTasks Value) {
    FTask = Value;
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkTaskStart, Value);
}

void TWkCustomSmtpClient::StartTask(TWkSmtpTasks Task) {
    FLastError.clear();
    FOutcomeUnknown = false;
    FClosedDuringTask = false;
    // A task on a connection opened bare must not stop at its first reply.
    FBareConnection = false;
    SetTask(Task);
}

void TWkCustomSmtpClient::DoResponse(const AnsiString& Line) {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkResponse, FLastResponseCode);
    if (OnResponse) OnResponse(this, FAnswered, FLastResponseCode, FLastResponse);
}

void TWkCustomSmtpClient::DoMultiLineResponse(TStringList* Lines) {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkMultiLine, 0);
    if (OnMultiLineResponse) OnMultiLineResponse(this, FAnswered, Lines);
    FCollecting = false;
}

bool TWkCustomSmtpClient::DoNextMessage() {
    bool ready = false;
    if (OnNextMessage) OnNextMessage(this, ready);
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkNextMessage, ready ? 1 : 0);
    return ready;
}

void TWkCustomSmtpClient::DoTaskComplete() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkTaskComplete, FTask);
    if (FState != ssNoOp) SetState(ssNoOp);
    PostMessage(WkMsgSmtpEvent, 2, FTask);
    FTask = stNoTask;
}

void TWkCustomSmtpClient::DoEncodeAction(bool EncodeStart) {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkEncodeAction, EncodeStart ? 1 : 0);
    if (OnEncodeAction) OnEncodeAction(this, EncodeStart);
}

void TWkCustomSmtpClient::WndProc(TMessage& Msg) {
    if (Msg.Msg == WkMsgSmtpEvent) {
        if (Msg.WParam == 1) {
            if (OnStateChange) OnStateChange(this, TWkSmtpStates(Msg.LParam));
        } else if (Msg.WParam == 2) {
            if (OnTaskComplete) OnTaskComplete(this, TWkSmtpTasks(Msg.LParam));
        }
        return;
    }
    TWkCustomEmailClass::WndProc(Msg);
}

void TWkCustomSmtpClient::SendCommand(const AnsiString& Text) {
    scPutString(GetSocketHandle(), Text + CrLf);
    FDue.push_back(FState);
}

bool TWkCustomSmtpClient::TextUnanswered() const {
    return std::find(FDue.begin(), FDue.end(), ssSendMessage) != FDue.end() && TextLeft();
}

bool TWkCustomSmtpClient::TextLeft() const {
    const int socket = GetSocketHandle();
    if (!FTextQueued || socket < 0 || scBytesWritten(socket) < FTextEnd) return false;
    // Written is not received: bytes the kernel still holds, or that the server never
    // acknowledged before it closed, never reached it. Where the count is unknown, written
    // stands for left.
    uint64_t unacked = 0;
    return !scUnacked(socket, unacked) || unacked == 0;
}

bool TWkCustomSmtpClient::BeginFinalWaitWhenLeft() {
    if (FAwaitingFinalReply || !TextUnanswered() || !GetConnected()) return false;
    // From here on the server has the whole text: its reply may take the time RFC 5321 gives.
    scSetSilenceTimeout(GetSocketHandle(), 0);
    WaitForFinalReply(true);
    return true;
}

void TWkCustomSmtpClient::PaceText(TWkMailMessage* Msg) {
    if (!GetConnected() || scBytesToWrite(GetSocketHandle()) <= MaxQueuedText) return;
    // Replies, a close and the timers (the idle and stall time-outs) run meanwhile.
    while (FMessage.get() == Msg && FState == ssSendMessage && GetConnected() &&
           scBytesToWrite(GetSocketHandle()) > MaxQueuedText / 2)
        SafeWait(GetTimerInterval() > 0 ? 0 : PaceWaitMs);  // the socket timer ticks meanwhile
}

void TWkCustomSmtpClient::ForgetDue() {
    if (TextUnanswered()) FOutcomeUnknown = true;
    FDue.clear();
}

void TWkCustomSmtpClient::SendMail(const AnsiString& Host, bool QuitWhenDone) {
    if (FState != ssNoOp) throw EWkBaseException("Can not comply, wrong state");
    StartTask(stSendMail);
    FQuitWhenDone = QuitWhenDone;
    // After QUIT the server only waits to close, and a line to another host is no
    // use for this send: either way the send connects afresh.
    if (!GetConnected() || FQuitSent || Host != FHost)
        Connect(Host);
    else if (EnableAuth && !FAuthenticated)
        SendAuthLogin();
    else
        SendMailFrom();
}

void TWkCustomSmtpClient::ConnectAndLogon(const AnsiString& Host) {
    StartTask(stLogon);
    if (GetConnected() && !FQuitSent && Host == FHost)
        SendEhlo();
    else
        Connect(Host);
}

void TWkCustomSmtpClient::Connect(const AnsiString& Host) {
    SetState(ssConnect);
    FBareConnection = (FTask == stNoTask);
    FCollecting = false;
    // A logon belongs to its connection: one that ended without a reply to
    // QUIT must not make the next connection skip AUTH.
    FAuthenticated = false;
    // Lines of a reply cut off on an earlier connection belong to no reply here.
    FResponseLines->Clear();
    FReplyBytes = 0;
    FQuitSent = false;
    FQuitAnswered = false;
    FAwaitingFinalReply = false;
    FMessageAccepted = false;
    FTextQueued = false;
    FHost = Host;
    FDue.clear();
    try {
        ccConnectSocket(Host);
    } catch (...) {
        SetState(ssNoOp);
        throw;
    }
    FDue.push_back(ssConnect);  // the greeting
}

void TWkCustomSmtpClient::Quit() {
    if (FQuitSent && !FQuitAnswered && GetConnected() && !FSendingText) {
        // Asked again while the server leaves our QUIT unanswered: a second
        // QUIT would not help, so end the connection and be idle again.
        SetState(ssQuit);
        CloseAndIdle();
        return;
    }
    SendQuit();
}

void TWkCustomSmtpClient::CloseConnection() {
    ForgetDue();
    FAwaitingFinalReply = false;
    if (GetSocketHandle() >= 0) ccCloseSocket(GetSocketHandle());
}

void TWkCustomSmtpClient::CloseAndIdle() {
    CloseConnection();
    SetState(ssNoOp);
    if (FTask != stNoTask) SetTask(stNoTask);
}

void TWkCustomSmtpClient::QuitDone(bool Refused) {
    FAuthenticated = false;
    // A send abandoned before the server took its text did not succeed.
    if (FTask == stSendMail && !FMessageAccepted)
        SetTask(stError);
    else if (FTask == stNoTask && Refused)
        SetTask(stError);
    if (FTask != stNoTask)
        DoTaskComplete();
    else
        SetState(ssNoOp);
    // Nothing more is said after QUIT: a line the server keeps open is closed here.
    CloseConnection();
}

void TWkCustomSmtpClient::EndSession(const AnsiString& ErrStr) {
    FLastError = ErrStr;
    FCollecting = false;
    FResponseLines->Clear();
    FReplyBytes = 0;
    CloseConnection();
    SetState(ssNoOp);
    if (FTask != stNoTask) {
        FTask = stError;
        DoTaskComplete();
    }
}

void TWkCustomSmtpClient::SendQuit() {
    SetState(ssQuit);
    if (!GetConnected()) {
        // A connect still under way is abandoned with the session.
        CloseConnection();
        SetState(ssNoOp);
        return;
    }
    if (FSendingText) {
        // Inside the text a QUIT would be read as text and the server would wait
        // for the rest: end the connection instead, which drops the message.
        CloseAndIdle();
        return;
    }
    if (FQuitSent) {
        // QUIT went out already on this connection: never a second one.
        if (!FQuitAnswered) return;  // its reply is still to come
        CloseAndIdle();
        return;
    }
    FQuitSent = true;
    SendCommand("QUIT");
}

void TWkCustomSmtpClient::Reset() {
    switch (FState) {
    case ssMailFrom:
    case ssRcptTo:
    case ssRcptCC:
    case ssData:
    case ssRSet:
    case ssHelp:
        SetState(ssRSet);
        SendCommand("RSET");
        break;
    default:
        break;
    }
}

void TWkCustomSmtpClient::Help() { SendHelp(); }

void TWkCustomSmtpClient::SendHelp() {
    SetState(ssHelp);
    SendCommand("HELP");
}

void TWkCustomSmtpClient::NoOp() { SendNoOp(); }

void TWkCustomSmtpClient::SendNoOp() {
    SetState(ssNoOp);
    SendCommand("NOOP");
}

void TWkCustomSmtpClient::SendSpecial(const AnsiString& Command, bool Collect) {
    SetState(ssSpecial);
    FCollecting = Collect;
    SendCommand(WithoutLineBreaks(Command));
}

void TWkCustomSmtpClient::SendEhlo() {
    SetState(ssEhlo);
    SendCommand("EHLO " + WithoutLineBreaks(Domain.empty() ? GetLocalHost() : Domain));
}

void TWkCustomSmtpClient::SendHelo() {
    SetState(ssHelo);
    SendCommand("HELO " + WithoutLineBreaks(Domain.empty() ? GetLocalHost() : Domain));
}

void TWkCustomSmtpClient::SendAuthLogin() {
    SetState(ssAuthLogin);
    SendCommand("AUTH LOGIN");
}

void TWkCustomSmtpClient::SendAuthUser() {
    SetState(ssAuthUser);
    SendCommand(WkBase64EncodeString(UserID));
}

void TWkCustomSmtpClient::SendAuthPass() {
    SetState(ssAuthPass);
    SendCommand(WkBase64EncodeString(Password));
}

void TWkCustomSmtpClient::SendMailFrom() {
    TWkMailMessage* msg = FMessage.get();
    if (msg->MailTo->Count() == 0 && msg->CC->Count() == 0 && msg->BCC->Count() == 0)
        throw EWkBaseException("No recipients specified");

    FRecipientsLeft->Clear();
    FRecipientsLeft->AddStrings(*msg->MailTo);
    FRecipientsLeft->AddStrings(*msg->CC);
    FRecipientsLeft->AddStrings(*msg->BCC);

    // BCC recipients get the message but are not named in it. The kept lines
    // go back also when an attachment or the encoding fails.
    TStringList keptBcc;
    keptBcc.Assign(*msg->BCC);
    if (!IncludeBCC) msg->BCC->Clear();
    try {
        for (int i = 0; i < Attachments->Count(); ++i) msg->AddDefaultAttachment(Attachments->Get(i));

        if (!XMailer.empty()) {
            bool present = false;
            for (int i = 0; i < msg->UserFields->Count() && !present; ++i)
                present = UpperCase(Copy(msg->UserFields->Get(i), 1, 9)) == "X-MAILER:";
            // The pack's own text carries an 8-bit byte: as an encoded word, like every header.
            if (!present) msg->UserFields->Add("X-Mailer: " + WkHeaderWord(XMailer));
        }
        msg->EncodeMessage();
    } catch (...) {
        if (!IncludeBCC) msg->BCC->Assign(keptBcc);
        throw;
    }
    if (!IncludeBCC) msg->BCC->Assign(keptBcc);

    FMessageAccepted = false;
    SetState(ssMailFrom);
    // The sender's own address, never one read out of a name; without it the address of the
    // From mailbox, however its name is written (a name may hold "<").
    TWkMailbox sender;
    if (!Sender.empty())
        SendCommand("MAIL FROM:<" + Sender + ">");
    else
        SendCommand("MAIL FROM:" +
                    (ReadMailbox(msg->From, sender) ? "<" + sender.Address + ">" : ExtractAddress(msg->From)));
}

void TWkCustomSmtpClient::SendRcptTo() {
    if (FRecipientsLeft->Count() == 0) return;
    if (FState == ssMailFrom) SetState(ssRcptTo);
    AnsiString rcpt = FRecipientsLeft->Get(0);
    FRecipientsLeft->Delete(0);
    // The address that To: names for this entry.
    TWkMailbox box;
    SendCommand("RCPT TO:" + (ReadMailbox(rcpt, box) ? "<" + box.Address + ">" : ExtractAddress(rcpt)));
}

void TWkCustomSmtpClient::SendData() {
    SetState(ssData);
    SendCommand("DATA");
}

void TWkCustomSmtpClient::PutChunk(const AnsiString& Chunk) { scPutString(GetSocketHandle(), Chunk); }

namespace {

// The lines of a message text as ReadLineCRLF gives them (a line ends at LF, a
// CR right before the LF is dropped, the last line may lack its LF), read in
// place when the text is in memory or mapped, else through the line reader.
class TTextLines {
public:
    explicit TTextLines(TWkMailMessage* Msg) : FMsg(Msg), FText(Msg->Text()) {}

    // After other code has run: the text may have moved or changed size.
    void Refresh() {
        if (!FText.InPlace()) return;  // the line reader keeps its own place
        FText = FMsg->Text();
        if (!FText.InPlace()) FMsg->SetPosition(int32_t(FPos));
    }
    // The next line without its line end; valid until the next call or Refresh.
    void Next(const char*& Data, size_t& Length) {
        if (!FText.InPlace()) {
            FScratch = FMsg->ReadLine();
            Data = FScratch.data();
            Length = FScratch.size();
            return;
        }
        TLineSpan l = FText.Line(FPos);
        Data = FText.Data() + std::min(FPos, FText.Size());
        Length = l.Len;
        FPos = int64_t(l.Next);
    }
    bool AtEnd() { return FText.InPlace() ? FPos >= FText.Size() : FMsg->AtEndOfStream(); }
    // Leaves the text's position where the reading stopped.
    void Park() {
        if (FText.InPlace()) FMsg->SetPosition(int32_t(std::min<int64_t>(FPos, FText.Size())));
    }

private:
    TWkMailMessage* FMsg;
    TWkMessageText FText;
    int64_t FPos = 0;
    AnsiString FScratch;
};

void AppendLine(AnsiString& Chunk, const char* Data, size_t Length) {
    if (Length > 0 && Data[0] == '.') Chunk += '.';
    Chunk.append(Data, Length);
    Chunk.append(CrLf, 2);
}

}  // namespace

void TWkCustomSmtpClient::SendMessageBlock() {
    SetState(ssSendMessage);
    scResetStats(GetSocketHandle());
    FMessage->SetPosition(0);
    FTextQueued = false;
    // A server that stops reading holds the text: no byte leaving for this long ends it.
    scSetSilenceTimeout(GetSocketHandle(), FSendStallTimeout);

    TWkMailMessage* msg = FMessage.get();
    TTextLines lines(msg);
    AnsiString chunk;
    chunk.reserve(MaxChunk + 3);
    AnsiString held;
    bool atEnd = false;
    struct TSendingText {
        bool& Flag;
        explicit TSendingText(bool& f) : Flag(f) { Flag = true; }
        ~TSendingText() { Flag = false; }
    } sending(FSendingText);
    for (;;) {
        const char* data;
        size_t length;
        lines.Next(data, length);
        if (length + 2 + chunk.size() > MaxChunk) {
            // The yield may run a reply, a close or the application, which can
            // free or change the text: keep this line and look at it afterwards.
            held.assign(data, length);
            PutChunk(chunk);
            chunk.clear();
            SafeYield();
            PaceText(msg);
            AppendLine(chunk, held.data(), held.size());
            if (FMessage.get() != msg) break;  // replaced by a reply handled during the yield
            lines.Refresh();
        } else {
            AppendLine(chunk, data, length);
        }
        if (FState != ssSendMessage || !GetConnected()) break;
        if (lines.AtEnd()) {
            atEnd = true;
            break;
        }
    }
    FSendingText = false;  // the last chunk and the "." end the text: QUIT may follow
    if (FMessage.get() == msg) lines.Park();
    // A reply or a close during a yield ends the text early; what was gathered
    // still goes out while there is a connection to take it.
    if (!chunk.empty() && GetConnected()) PutChunk(chunk);
    if (atEnd && FState == ssSendMessage && GetConnected()) {
        PutChunk(AnsiString(".") + CrLf);
        FDue.push_back(ssSendMessage);
        // It counts as sent once the socket has written it (BeginFinalWaitWhenLeft).
        FTextQueued = true;
        FTextEnd = scBytesWritten(GetSocketHandle()) + scBytesToWrite(GetSocketHandle());
        scWatchUnacked(GetSocketHandle(), true);
        BeginFinalWaitWhenLeft();
    }
}

AnsiString TWkCustomSmtpClient::ExtractAddress(const AnsiString& Text) {
    AnsiString r = Text;
    int lt = Pos("<", Text);
    if (lt > 0) {
        r = Copy(Text, lt, int64_t(Text.size()));
        int gt = Pos(">", r);
        r = gt > 0 ? Copy(r, 1, gt) : AnsiString();
    }
    // Cut before the first blank; a line break counts as one, so that an
    // address can never carry a second command.
    const size_t blank = r.find_first_of(" \r\n");
    if (blank != AnsiString::npos) r.erase(blank);
    if (!r.empty()) {
        if (r.front() != '<') r.insert(r.begin(), '<');
        if (r.back() != '>') r += '>';
    }
    return r;
}

bool TWkCustomSmtpClient::ReadMailbox(const AnsiString& Text, TWkMailbox& Box) {
    Box = TWkMailbox();
    if (Text.empty()) return false;
    if (Text.back() != '>') {
        if (!IsPlainAddress(Text)) return false;
        Box.Address = Box.Text = Text;
        return true;
    }
    const size_t lt = Text.rfind('<');
    if (lt == AnsiString::npos) return false;
    AnsiString address = Text.substr(lt + 1, Text.size() - lt - 2);
    if (!IsPlainAddress(address)) return false;
    const AnsiString raw = WithoutBlanksAround(Text.substr(0, lt));
    AnsiString name;
    bool asTyped;  // the text can go into a header as it stands
    if (Unquote(raw, name)) {
        asTyped = std::all_of(name.begin(), name.end(),
                              [](char c) { return (unsigned char)c >= 0x20 && (unsigned char)c < 0x7F; });
    } else {
        // A bracket outside a quoted-string would be a second address.
        if (raw.find_first_of("<>") != AnsiString::npos) return false;
        name = raw;
        asTyped = WkDisplayName(name) == name;
    }
    Box.Name = name;
    Box.Address = address;
    Box.Text = asTyped ? Text : MailboxText(name, address);
    return true;
}

bool TWkCustomSmtpClient::ReadRecipient(const AnsiString& Entry, TWkMailbox& Box) {
    return ReadMailbox(Trim(Entry), Box) && IsValidAddress(Box.Address);
}

bool TWkCustomSmtpClient::ReadSenderAddress(const AnsiString& Setting, AnsiString& Address) {
    const AnsiString a = WithoutBlanksAround(Setting);
    if (!IsPlainAddress(a) || !IsValidAddress(a)) return false;
    Address = a;
    return true;
}

AnsiString TWkCustomSmtpClient::MailboxText(const AnsiString& Name, const AnsiString& Address) {
    return WkDisplayName(Name) + " <" + Address + ">";
}

void TWkCustomSmtpClient::LogonDone() {
    switch (FTask) {
    case stLogon:
        DoTaskComplete();
        break;
    case stSendMail:
        SendMailFrom();
        break;
    default:
        break;
    }
}

void TWkCustomSmtpClient::AfterMessage() {
    if (OnProgress) OnProgress(this, uint32_t(FMessage->GetSize()));
    FMessage.reset(new TWkMailMessage);
    if (DoNextMessage())
        SendMailFrom();
    else if (FQuitWhenDone)
        SendQuit();
    else
        DoTaskComplete();
}

void TWkCustomSmtpClient::DoReadLine(int Socket, const AnsiString& Line) {
    if (Socket != GetSocketHandle()) return;
    // An exception from the reply (an attachment that cannot be read, ...) is
    // routed by the socket layer: its own errors to DoError, the rest to the
    // application's exception display.
    HandleReplyLine(Line);
}

void TWkCustomSmtpClient::HandleReplyLine(const AnsiString& Line) {
    const int socket = GetSocketHandle();
    const TWkSmtpReplyLine reply = ClassifySmtpReply(Line);
    const bool refused = reply.Kind == rkMalformed || reply.Code >= 400;
    if (FDue.empty() && !(FSendingText && refused)) {
        // Nothing was asked: a second greeting, a line too many. Were it taken, every
        // later reply would answer the wrong command.
        ccAbortSocket(socket, WkErrBadReply);
        return;
    }
    if (reply.Kind == rkContinuation) {
        // A server that never ends its reply must not fill the memory.
        if (size_t(FResponseLines->Count()) >= WkMaxResponseLines || FReplyBytes + Line.size() > WkMaxResponseBytes) {
            ccAbortSocket(socket, WkErrResponseTooLong);
            return;
        }
        FCollecting = true;
        FReplyBytes += Line.size();
        FResponseLines->Add(Line);
        return;
    }

    TWkSmtpStates answered;
    if (!PairReply(reply, answered)) {
        ccAbortSocket(socket, WkErrBadReply);
        return;
    }
    if (!TakeReply(Line, reply, answered)) return;
    if (reply.Code == SmtpClosingCode && !(answered == ssQuit && FQuitSent)) {
        // The server is closing (RFC 5321): no QUIT, no HELO, nothing more goes to it.
        EndSession(TrimRight(Line));
        return;
    }
    if (FDue.empty() && !FSendingText && scReceivedPending(socket) > 0) {
        // Bytes after the last reply due were sent before anything asked for them (surplus
        // EHLO lines, a second greeting): the reply itself stands, the session ends.
        ccAbortSocket(socket, WkErrBadReply);
        return;
    }

    if (answered == ssQuit && FQuitSent && FState == ssQuit) {
        // Whatever the server says to QUIT, the session is over.
        if (refused && !FMessageAccepted) FLastError = TrimRight(Line);
        QuitDone(refused);
        return;
    }
    if (refused && FState != ssEhlo && !IsAuthState(FState)) {
        FLastError = TrimRight(Line);
        SetTask(stError);
        DoTaskComplete();
        if (FQuitWhenDone) SendQuit();
        return;
    }
    // A reply to an earlier command, while a later one (a RSET, a NOOP) is still to be
    // answered, moves nothing on.
    if (!FDue.empty()) return;
    if (FBareConnection) {
        SetState(ssNoOp);
        return;
    }
    NextStep(reply.Code);
}

bool TWkCustomSmtpClient::PairReply(const TWkSmtpReplyLine& Reply, TWkSmtpStates& Answered) {
    if (FDue.empty()) {
        // A refusal in the middle of the text answers the text.
        Answered = ssSendMessage;
    } else {
        Answered = FDue.front();
        FDue.pop_front();
    }
    // A 220 is a greeting, so a second one (a proxy's and its server's) is caught however
    // late it comes; the text is answered with a success or a refusal only (a 354 there
    // would be the go-ahead for a text that has already gone).
    if (Reply.Code == 220 && Answered != ssConnect && Answered != ssSpecial) return false;
    if (Answered == ssSendMessage && Reply.Kind != rkMalformed &&
        (Reply.Code < 200 || (Reply.Code >= 300 && Reply.Code < 400)))
        return false;
    // Only a 354 lets the text go; after any other success the server would read its
    // lines as commands.
    if (Answered == ssData && Reply.Kind != rkMalformed && Reply.Code < 400 && Reply.Code != 354) return false;
    return true;
}

bool TWkCustomSmtpClient::TakeReply(const AnsiString& Line, const TWkSmtpReplyLine& Reply, TWkSmtpStates Answered) {
    const int socket = GetSocketHandle();
    const bool refused = Reply.Kind == rkMalformed || Reply.Code >= 400;
    FAnswered = Answered;
    if (Answered == ssQuit && FQuitSent) FQuitAnswered = true;
    if (Answered == ssSendMessage) {
        if (FAwaitingFinalReply) WaitForFinalReply(false);
        if (GetConnected()) scSetSilenceTimeout(socket, 0);
        scWatchUnacked(socket, false);
        // Only the reply to the "." can say that the server took the mail.
        FMessageAccepted = !refused && !FSendingText && Reply.Code >= 200 && Reply.Code <= 299;
    }
    FLastResponseCode = Reply.Code;
    FLastResponse = Reply.Kind == rkMalformed ? Line : Copy(Line, 5, int64_t(Line.size()));
    FReplyBytes = 0;
    if (FCollecting) {
        DoMultiLineResponse(FResponseLines.get());
        FResponseLines->Clear();
        FCollecting = false;
    } else {
        DoResponse(Line);
    }
    return socket == GetSocketHandle();
}

void TWkCustomSmtpClient::NextStep(int Code) {
    switch (FState) {
    case ssNoOp:
    case ssSendEnvelope:
        break;
    case ssConnect:
        SendEhlo();
        break;
    case ssEhlo:
        if (Code != 250)
            SendHelo();
        else if (EnableAuth && FTask != stNoTask)
            SendAuthLogin();
        else
            LogonDone();
        break;
    case ssHelo:
        LogonDone();
        break;
    case ssMailFrom:
    case ssRcptTo:
    case ssRcptCC:
    case ssRcptBcc:
        if (FRecipientsLeft->Count() > 0)
            SendRcptTo();
        else
            SendData();
        break;
    case ssData:
        SendMessageBlock();
        break;
    case ssRSet:
        SendQuit();
        break;
    case ssHelp:
    case ssSpecial:
        SetState(ssNoOp);
        break;
    case ssSendMessage:
        AfterMessage();
        break;
    case ssQuit:
        // QUIT's reply is handled before; here a handler moved to ssQuit itself.
        break;
    case ssAuthLogin:
        if (Code == 334) {
            SendAuthUser();
        } else {
            EnableAuth = false;
            LogonDone();
        }
        break;
    case ssAuthUser:
        if (Code == 334) {
            SendAuthPass();
        } else {
            EnableAuth = false;
            LogonDone();
        }
        break;
    case ssAuthPass:
        EnableAuth = FAuthenticated = (Code == 235);
        LogonDone();
        break;
    }
}

void TWkCustomSmtpClient::DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) {
    TWkCustomEmailClass::DoStatus(Socket, Status, Connection);
    switch (Status) {
    case stConnect:
        FAwaitingFinalReply = false;
        SetIdleTimeout(FIdleTimeout);
        break;
    case stDisconnect:
        ForgetDue();
        FAwaitingFinalReply = false;
        if (FTask != stNoTask && FState != ssQuit && !FMessageAccepted) {
            FClosedDuringTask = true;
            if (FLastError.empty()) FLastError = "Connection closed by server";
        }
        SetState(ssNoOp);
        SetTask(stNoTask);
        break;
    case stProgress:
        BeginFinalWaitWhenLeft();
        if (FState >= ssMailFrom && FState <= ssSendMessage && OnProgress) {
            TWkSockStatRec rec = scStatusSnapshot(GetSocketHandle());
            OnProgress(this, rec.BytesSent);
        }
        break;
    }
}

void TWkCustomSmtpClient::DoIdleTimeout(int Socket, bool& Reset) {
    if (Socket != GetSocketHandle()) {
        TWkCustomEmailClass::DoIdleTimeout(Socket, Reset);
        return;
    }
    if (FState == ssQuit && FQuitSent && !FSendingText) {
        // QUIT left unanswered: there is nothing more to hear, and nothing to report.
        QuitDone(false);
        return;
    }
    // The text left since the last look: the idle time was the server's to take.
    if (BeginFinalWaitWhenLeft()) {
        Reset = true;
        return;
    }
    TWkCustomEmailClass::DoIdleTimeout(Socket, Reset);
    if (Reset || Socket != GetSocketHandle() || !GetConnected()) return;
    // Silence ends the session; the handler has told the user.
    EndSession("Idle time-out");
}

void TWkCustomSmtpClient::DoError(int Socket, int ErrCode, const AnsiString& ErrStr) {
    FLastError = ErrStr;
    if (FState == ssConnect) {
        if (OnConnectError) OnConnectError(this, ErrCode, ErrStr);
        ccCloseSocket(Socket);
    } else {
        // No reply on this line can be trusted any more: the session ends whole,
        // before the handler runs, so its Quit sends nothing.
        if (Socket == GetSocketHandle()) CloseConnection();
        TWkCustomEmailClass::DoError(Socket, ErrCode, ErrStr);
    }
    SetState(ssNoOp);
    if (FTask != stNoTask) {
        FTask = stError;
        DoTaskComplete();
    }
}

AnsiString TWkCustomSmtpClient::StateToStr(TWkSmtpStates State) {
    static const char* const texts[] = {"No operation",
                                        "Connecting",
                                        "Logging on with EHLO",
                                        "Logging on with HELO",
                                        "Sending sender's info",
                                        "Sending MailTo info",
                                        "Sending CC info",
                                        "Sending BCC info",
                                        "Sending Data",
                                        "Resetting server",
                                        "Help",
                                        "Sending Envelope",
                                        "Sending Message",
                                        "Sending special command",
                                        "Quit",
                                        "Requesting authentication",
                                        "Authenticating username",
                                        "Authenticating password"};
    static_assert(sizeof(texts) / sizeof(*texts) == ssAuthPass + 1, "a text for every state");
    return State <= ssAuthPass ? texts[State] : "";
}

AnsiString TWkCustomSmtpClient::TaskToStr(TWkSmtpTasks Task) {
    switch (Task) {
    case stNoTask:
        return "None";
    case stLogon:
        return "Logging on";
    case stSendMail:
        return "Sending mail";
    case stError:
        return "An error has occured during this task.";
    }
    return "";
}

AnsiString TWkCustomSmtpClient::ResultMsg(int Code) {
    if (Code < 99 || Code > 999) throw EWkBaseException("Invalid response code");
    AnsiString result;
    switch (Code / 100) {
    case 2:
        result = "Success, ";
        break;
    case 4:
        result = "Transient, ";
        break;
    case 5:
        result = "Persistent, ";
        break;
    default:
        return "Unknown response code";
    }
    static const char* const addressing[] = {"Other address status",
                                             "Bad destination mailbox address",
                                             "Bad destination system address",
                                             "Bad destination mailbox address syntax",
                                             "Destination mailbox address ambiguous",
                                             "Destination mailbox address valid",
                                             "Mailbox has moved",
                                             "Bad sender's mailbox address syntax",
                                             "Bad sender's system address"};
    static const char* const mailbox[] = {
        "Other or undefined mailbox status", "Mailbox disabled, not accepting messages", "Mailbox full",
        "Message length exceeds administrative limit.", "Mailing list expansion problem"};
    static const char* const mailSystem[] = {"Other or undefined mail system status", "Mail system full",
                                             "System not accepting network messages",
                                             "System not capable of selected features", "Message too big for system"};
    static const char* const network[] = {"Other or undefined network or routing status",
                                          "No answer from host",
                                          "Bad connection",
                                          "Routing server failure",
                                          "Unable to route",
                                          "Network congestion",
                                          "Routing loop detected",
                                          "Delivery time expired"};
    static const char* const protocol[] = {
        "Other or undefined protocol status", "Invalid command",       "Syntax error", "Too many recipients",
        "Invalid command arguments",          "Wrong protocol version"};
    static const char* const media[] = {"Other or undefined media error",     "Media not supported",
                                        "Conversion required and prohibited", "Conversion required but not supported",
                                        "Conversion with loss performed",     "Conversion failed"};
    static const char* const security[] = {
        "Other or undefined security status",    "Delivery not authorized, message refused",
        "Mailing list expansion prohibited",     "Security conversion required but not possible",
        "Security features not supported",       "Cryptographic failure",
        "Cryptographic algorithm not supported", "Message integrity failure"};
    struct TSubject {
        const char* const* Texts;
        int Count;
    };
    static const TSubject subjects[10] = {{nullptr, 0},  {addressing, 9}, {mailbox, 5},  {mailSystem, 5}, {network, 8},
                                          {protocol, 6}, {media, 6},      {security, 8}, {nullptr, 0},    {nullptr, 0}};
    const TSubject& subject = subjects[(Code / 10) % 10];
    const int detail = Code % 10;
    result += detail < subject.Count ? subject.Texts[detail] : "Unknown subcode";
    return result;
}

bool TWkCustomSmtpClient::IsValidAddress(const AnsiString& Text) {
    const size_t at = Text.find('@');
    if (at == AnsiString::npos || at < 1) return false;
    if (Text.find('.', at + 2) == AnsiString::npos) return false;
    return Text.rfind('@') == at;
}

namespace {

AnsiString TaskLogName(int Task) {
    switch (Task) {
    case stNoTask:
        return TWkCustomSmtpClient::TaskToStr(stNoTask) + " (stNoTask)";
    case stLogon:
        return TWkCustomSmtpClient::TaskToStr(stLogon) + " (stLogon)";
    case stSendMail:
        return TWkCustomSmtpClient::TaskToStr(stSendMail) + " (stSendMail)";
    default:
        return "";
    }
}

const char* const StateLogSuffix[] = {
    " (ssNoOp)",        " (ssConnect)", " (ssEhlo)", " (ssHelo)",      " (ssMailFrom)", " (ssRcptTo)",
    " (ssRcptCc)",      " (ssRcptBcc)", " (ssData)", " (ssRSet)",      " (ssHelp)",     " (ssSendEnvelope)",
    " (ssSendMessage)", " (ssSpecial)", " (ssQuit)", " (ssAuthLogin)", " (ssAuthUser)", " (ssAuthPass)"};
static_assert(sizeof(StateLogSuffix) / sizeof(*StateLogSuffix) == ssAuthPass + 1, "a suffix for every state");

}  // namespace

AnsiString TWkCustomSmtpClient::GetLogString(int Socket, int Kind, int Value, int Extra) const {
    AnsiString text;
    switch (Kind) {
    case lkTaskComplete:
        text = "Generating OnTaskComplete event " + TaskLogName(Value);
        break;
    case lkStateChange:
        if (Value < 0 || Value > ssAuthPass) return TWkCustomEmailClass::GetLogString(Socket, Kind, Value, Extra);
        text = "State change: " + StateToStr(TWkSmtpStates(Value)) + StateLogSuffix[Value];
        break;
    case lkMultiLine:
        text = "Generating OnMultiLineResponse event";
        break;
    case lkResponse:
        text = "Generating OnResponse event, Code = " + IntToStr(Value);
        break;
    case lkNextMessage:
        text = Value == 0 ? "Next message not ready" : "Next message ready";
        break;
    case lkEncodeAction:
        text = Value == 0 ? "Generating OnEncodeAction(Stop)" : "Generating OnEncodeAction(Start)";
        break;
    case lkTaskStart:
        text = "Starting task: " + TaskLogName(Value);
        break;
    default:
        return TWkCustomEmailClass::GetLogString(Socket, Kind, Value, Extra);
    }
    return "[SMTP] " + text + CrLf;
}
