#include "WkPop3.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>

#include "WkUtils.h"

namespace {

const char* const UnknownResponseText = "Unknown response";

// Texts and log suffixes by state, then by task; a value past the end has the
// "Unknown" text and no suffix.
const char* const StateTexts[] = {"No operation",
                                  "Connecting to server",
                                  "Logging on with User",
                                  "Logging on with Password",
                                  "Retrieving mailbox status",
                                  "Retrieving mailbox list",
                                  "Retrieving message",
                                  "Marking message for deletion",
                                  "Resetting messages",
                                  "Logging on with APOP",
                                  "Retrieving top of message",
                                  "Retrieving mailbox UID list",
                                  "Disconnecting",
                                  "Special command"};
const char* const StateLogSuffix[] = {" {psNoOp)", " (psConnect)", " (psUser)", " (psPass)",   " (psStat)",
                                      " (psList)", " (psRetr)",    " (psDele)", " (psRSet)",   " (psApop)",
                                      " (psTop)",  " (psUidl)",    " (psQuit)", " (psSpecial)"};
const char* const TaskTexts[] = {"No task", "Logging on", "Retrieving mailbox list", "Retrieving mailbox UID list",
                                 "An error occured with the last task."};
// ptError has no suffix.
const char* const TaskLogSuffix[] = {" (ptNone)", " (ptLogon)", " (ptList)", " (ptUIDL)"};

template <size_t N>
const char* Lookup(const char* const (&Table)[N], int Value, const char* Otherwise) {
    return Value >= 0 && size_t(Value) < N ? Table[Value] : Otherwise;
}

const char* StateText(int s) { return Lookup(StateTexts, s, "Unknown state"); }
const char* StateSuffix(int s) { return Lookup(StateLogSuffix, s, ""); }
const char* TaskText(int t) { return Lookup(TaskTexts, t, "Unknown task"); }
const char* TaskSuffix(int t) { return Lookup(TaskLogSuffix, t, ""); }

static_assert(sizeof(StateTexts) / sizeof(*StateTexts) == psSpecial + 1, "a text for every state");
static_assert(sizeof(StateLogSuffix) / sizeof(*StateLogSuffix) == psSpecial + 1, "a suffix for every state");
static_assert(sizeof(TaskTexts) / sizeof(*TaskTexts) == ptError + 1, "a text for every task");

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A decimal count of a STAT reply (leading spaces but no TABs, an optional
// sign, 32-bit range), else -1. Hexadecimal forms that StrToIntDef takes are no count.
int32_t DecimalOrMinusOne(std::string_view s) {
    const size_t digits = s.find_first_not_of(' ');
    int64_t v = 0;
    if (digits == std::string_view::npos || !ReadDecimal(s.substr(digits), INT32_MIN, INT32_MAX, v, dfSign)) return -1;
    return int32_t(v);
}

}  // namespace

TWkPop3ReplyLine ClassifyPop3Reply(const AnsiString& Line) {
    TWkPop3ReplyLine r;
    if (StartsWith(Line, "+OK"))
        r.Kind = pkOk;
    else if (StartsWith(Line, "-ERR"))
        r.Kind = pkErr;
    // Code and Text as the events give them: "+OK"/"-ERR" and what follows the
    // blank; a line of neither kind reads as code "000".
    if (Line.empty()) {
        r.Code = "000";
        r.Text = "Empty";
    } else if (Line[0] == '+') {
        r.Code = Copy(Line, 1, 3);
        r.Text = Copy(Line, 5, int64_t(Line.size()));
    } else if (Line[0] == '-') {
        r.Code = Copy(Line, 1, 4);
        r.Text = Copy(Line, 6, int64_t(Line.size()));
    } else {
        r.Code = "000";
        r.Text = UnknownResponseText;
    }
    return r;
}

bool IsPop3EndOfBody(std::string_view Line) { return Line == "."; }

std::string_view UnstuffPop3Line(std::string_view Line) {
    return !Line.empty() && Line[0] == '.' ? Line.substr(1) : Line;
}

TWkCustomPop3Client::TWkCustomPop3Client(TObject* AOwner) : TWkCustomEmailClass(AOwner) {
    DefaultPort = 110;
    SocketDefaults.StripLineTerminator = true;
    FResponseLines = new TStringList;
    FMessage = new TWkMailMessage;
}

TWkCustomPop3Client::~TWkCustomPop3Client() {
    delete FResponseLines;
    delete FMessage;
}

void TWkCustomPop3Client::SetIdleTimeout(uint32_t Value) {
    FIdleTimeout = Value;
    if (GetConnected()) TWkCustomClient::SetIdleTimeout(Value);
}

void TWkCustomPop3Client::SetSilenceTimeout(uint32_t Value) {
    FSilenceTimeout = Value;
    if (FSilenceWatched) scSetSilenceTimeout(GetSocketHandle(), Value);
}

// The server is given the silence time-out only while it owes a reply: a
// connection on which nothing is due (the user's handler busy) is not silent.
void TWkCustomPop3Client::WatchSilence() {
    // Inside a mail's text a long line may take minutes: each WkTextSilenceStep bytes of it
    // count as a line. Status lines and listings must come as whole lines.
    const size_t step = FInBody && (FBodyKind == rkRetr || FBodyKind == rkTop) ? WkTextSilenceStep : 0;
    if (step != FSilenceStep) {
        FSilenceStep = step;
        scSetSilenceStep(GetSocketHandle(), step);
    }
    const bool due = !FDue.empty() || FInBody;
    if (due == FSilenceWatched) return;
    FSilenceWatched = due;
    scSetSilenceTimeout(GetSocketHandle(), due ? FSilenceTimeout : 0);
}

void TWkCustomPop3Client::ForgetReplies() {
    FDue.clear();
    FInBody = false;
    FSilenceWatched = false;
    FSilenceStep = 0;
}

// After the reply to QUIT nothing more belongs to this session: it is closed
// here rather than left to a server that may never close it.
void TWkCustomPop3Client::EndSession() {
    ForgetReplies();
    const int h = GetSocketHandle();
    if (h != -1) ccCloseSocket(h);
    if (FState != psNoOp) SetState(psNoOp);
    SetTask(ptNone);
    if (h != -1) {
        // Users of the component still see the close, as when the server closes.
        TWkConnRec conn;
        conn.Socket = h;
        TWkCustomClient::DoStatus(h, stDisconnect, conn);
    }
}

void TWkCustomPop3Client::SetState(TWkPop3States Value) {
    FState = Value;
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkStateChange, Value);
    PostMessage(WkMsgPop3StateChange, 1, intptr_t(Value));
}

void TWkCustomPop3Client::SetTask(TWkPop3Tasks Value) {
    FTask = Value;
    if (Value != ptNone) DebugLog.AddDebugEntry(this, GetSocketHandle(), lkTaskStart, Value);
}

// Every task starts a session of its own on the host it is given: a session
// left open (by an error, or a server that did not close) is never reused.
void TWkCustomPop3Client::CheckUIDLs(const AnsiString& Host) {
    SetTask(ptUIDL);
    Connect(Host);
}

void TWkCustomPop3Client::CheckList(const AnsiString& Host) {
    SetTask(ptList);
    Connect(Host);
}

void TWkCustomPop3Client::ConnectAndLogon(const AnsiString& Host) {
    SetTask(ptLogon);
    Connect(Host);
}

void TWkCustomPop3Client::Connect(const AnsiString& Host) {
    SetState(psConnect);
    FCollecting = false;
    FInAuthorization = true;
    ForgetReplies();
    FRetrieveFailed = false;
    FRetrUnderWay = false;
    FListingTooLarge = false;
    ccConnectSocket(Host);
    FDue.push_back(rkGreeting);
    WatchSilence();
}

void TWkCustomPop3Client::PutLine(const AnsiString& Line, TReplyKind Kind) {
    const int h = GetSocketHandle();
    scPutString(h, Line + "\r\n");
    FDue.push_back(Kind);
    // A message line may be as long as a message may be; status and list lines keep the bound.
    const size_t messageLine = size_t(std::min<int64_t>(int64_t(WkMaxMessageLine), FMaxMessageBytes));
    scSetLineLimit(h, Kind == rkRetr || Kind == rkTop ? messageLine : WkMaxLineBuf);
    WatchSilence();
}

void TWkCustomPop3Client::SendUser() {
    SetState(psUser);
    PutLine("USER " + UserName, rkSingle);
}

void TWkCustomPop3Client::SendPassword() {
    SetState(psPass);
    PutLine("PASS " + Password, rkSingle);
}

void TWkCustomPop3Client::SendAPop() {
    if (!FInAuthorization) throw EWkPop3Exception(Format("%s can not be called in transaction state", "APOP"));
    SetState(psApop);
    PutLine("APOP " + UserName + " " + MD5SumOfString(FApopTimestamp + Password), rkSingle);
}

void TWkCustomPop3Client::SendStatus() {
    SetState(psStat);
    PutLine("STAT", rkSingle);
}

void TWkCustomPop3Client::SendList(int N) {
    SetState(psList);
    if (N == -1) {
        FCollecting = true;
        FResponseLines->Clear();
        PutLine("LIST", rkList);
    } else {
        PutLine("LIST " + IntToStr(N), rkSingle);
    }
}

void TWkCustomPop3Client::SendUIDL(int N) {
    SetState(psUidl);
    if (N == -1) {
        FCollecting = true;
        FResponseLines->Clear();
        PutLine("UIDL", rkList);
    } else {
        PutLine("UIDL " + IntToStr(N), rkSingle);
    }
}

void TWkCustomPop3Client::SendRetrieve(int N) {
    SetState(psRetr);
    FCollecting = true;
    FResponseLines->Clear();
    FMessage->NewMessage();
    FRetrWritten = false;
    FRetrOverflow = false;
    FMessageDecodeFailed = false;
    FRetrUnderWay = true;
    PutLine("RETR " + IntToStr(N), rkRetr);
}

void TWkCustomPop3Client::SendTop(int N, int Lines) {
    SetState(psTop);
    FCollecting = true;
    FResponseLines->Clear();
    PutLine("TOP " + IntToStr(N) + " " + IntToStr(Lines), rkTop);
}

void TWkCustomPop3Client::SendDelete(int N) {
    SetState(psDele);
    PutLine("DELE " + IntToStr(N), rkDele);
}

void TWkCustomPop3Client::SendReset() {
    SetState(psRset);
    PutLine("RSET", rkSingle);
}

void TWkCustomPop3Client::SendNoOp() {
    SetState(psNoOp);
    FCollecting = false;
    PutLine("NOOP", rkSingle);
}

void TWkCustomPop3Client::SendQuit() {
    SetState(psQuit);
    if (GetConnected()) {
        PutLine("QUIT", rkQuit);
    } else {
        // A connect still in progress (or a connection that failed) is
        // abandoned, so no connection is left behind a client that reports psNoOp.
        ForgetReplies();
        if (GetSocketHandle() != -1) ccCloseSocket(GetSocketHandle());
        SetState(psNoOp);
    }
}

void TWkCustomPop3Client::SendSpecial(const AnsiString& Text, bool MultiLine) {
    SetState(psSpecial);
    FCollecting = MultiLine;
    if (MultiLine) FResponseLines->Clear();
    PutLine(Text, MultiLine ? rkList : rkSingle);
}

void TWkCustomPop3Client::CheckTransaction(const char* Command) const {
    if (FInAuthorization) throw EWkPop3Exception(Format("%s can not be called in authentication state", Command));
}

void TWkCustomPop3Client::Retrieve(int N) {
    CheckTransaction("RETR");
    SendRetrieve(N);
}

void TWkCustomPop3Client::Delete(int N) {
    CheckTransaction("DELE");
    SendDelete(N);
}

void TWkCustomPop3Client::List(int N) {
    CheckTransaction("LIST");
    SendList(N);
}

void TWkCustomPop3Client::ListAll() {
    CheckTransaction("LIST");
    SendList(-1);
}

void TWkCustomPop3Client::UIDL(int N) {
    CheckTransaction("UIDL");
    SendUIDL(N);
}

void TWkCustomPop3Client::UIDLAll() {
    CheckTransaction("UIDL");
    SendUIDL(-1);
}

void TWkCustomPop3Client::Status() {
    CheckTransaction("STAT");
    SendStatus();
}

void TWkCustomPop3Client::Reset() {
    CheckTransaction("RSET");
    SendReset();
}

void TWkCustomPop3Client::NoOp() {
    CheckTransaction("NOOP");
    SendNoOp();
}

void TWkCustomPop3Client::Top(int N, int Lines) {
    CheckTransaction("TOP");
    FCollecting = true;
    FResponseLines->Clear();
    PutLine("TOP " + IntToStr(N) + " " + IntToStr(Lines), rkTop);
    SetState(psTop);
}

void TWkCustomPop3Client::Quit() { SendQuit(); }

void TWkCustomPop3Client::DoReadLine(int Socket, const AnsiString& Line) {
    if (Socket != GetSocketHandle()) return;

    // A message line may be hundreds of MiB: no copy of it is kept beside the text.
    if (!FInBody || Line.size() <= WkMaxLineBuf)
        FLastResponse = Line;
    else
        FLastResponse.clear();

    if (FState == psStat) {
        const AnsiString Text = ClassifyPop3Reply(Line).Text;
        size_t blank = Text.find(' ');
        if (blank == AnsiString::npos) {
            FMessageCount = -1;
            FMailboxSize = DecimalOrMinusOne(Text);
        } else {
            FMessageCount = DecimalOrMinusOne(Text.substr(0, blank));
            FMailboxSize = DecimalOrMinusOne(Text.substr(blank + 1));
        }
    }

    if (FInBody) {
        BodyLine(Socket, Line);
        return;
    }

    // A status line is due. Each reply belongs to the oldest command not yet
    // answered, so a stray line can never make one command's reply pass for
    // another's: what is no reply ends the session.
    // Code and Text are taken only here: a message line needs neither.
    const TWkPop3ReplyLine reply = ClassifyPop3Reply(Line);
    const bool ok = reply.Kind == pkOk;
    if (FDue.empty() || reply.Kind == pkNoStatus) {
        ccAbortSocket(Socket, WkErrBadReply);
        return;
    }
    if (Line.size() > WkMaxLineBuf) {
        ccAbortSocket(Socket, WkErrLineTooLong);
        return;
    }
    const TReplyKind kind = FDue.front();
    FDue.pop_front();
    FAnswering = kind;
    if (ok && kind >= rkList) {
        FInBody = true;
        FBodyKind = kind;
        FBodyBytes = 0;
    }
    if (kind == rkRetr && !ok) FRetrUnderWay = false;
    if (!FInBody && Unasked()) {
        ccAbortSocket(Socket, WkErrBadReply);
        return;
    }
    WatchSilence();
    if (FState == psRetr) scResetStats(Socket);

    // The session ends after the reply to QUIT, whatever a handler does.
    struct QuitGuard {
        TWkCustomPop3Client* C;
        int Socket;
        bool Armed;
        ~QuitGuard() {
            if (Armed && C->GetSocketHandle() == Socket) C->EndSession();
        }
    } quitGuard{this, Socket, kind == rkQuit};

    if (FCollecting) {
        // A status line while a collection has collected nothing: no chain step.
        DoPop3Response(reply.Code, reply.Text);
        return;
    }
    DoPop3Response(reply.Code, reply.Text);
    if (!ok) {
        FCollecting = false;
        SetState(psNoOp);
        SetTask(ptNone);
        return;
    }
    ChainStep(reply.Text);
}

void TWkCustomPop3Client::BodyLine(int Socket, const AnsiString& Line) {
    if (IsPop3EndOfBody(Line)) {
        EndOfBody();
        return;
    }
    if (FBodyKind == rkRetr) {
        FRetrWritten = true;
        if (FRetrOverflow) return;
        const std::string_view text = UnstuffPop3Line(Line);
        // What the text holds so far, counted here: asking the message for its size seeks.
        FBodyBytes += text.size() + 2;
        if (int64_t(FBodyBytes) > FMaxMessageBytes) {
            // Past the bound the rest is not even drained: the session ends.
            ccAbortSocket(Socket, WkErrResponseTooLong);
            return;
        }
        try {
            if (text.size() == Line.size())
                FMessage->WriteLine(Line);
            else
                FMessage->WriteLine(AnsiString(text));
        } catch (const EWkBaseException&) {
            // Past the size a message text can hold: the rest of this
            // message is dropped (one failure, not one per line), and
            // it arrives flagged as a message that did not decode.
            FRetrOverflow = true;
            FMessageDecodeFailed = true;
        }
        return;
    }
    // One response is bounded, so an endless listing cannot take all memory. The mailbox
    // listings are bounded by their bytes alone: a mailbox of millions of mails is listed.
    FBodyBytes += Line.size() + 2;
    const bool listing = FBodyKind == rkList && (FState == psUidl || FState == psList);
    if (FBodyBytes > WkMaxResponseBytes || (!listing && size_t(FResponseLines->Count()) >= WkMaxResponseLines)) {
        FListingTooLarge = listing;
        ccAbortSocket(Socket, WkErrResponseTooLong);
        return;
    }
    FResponseLines->Add(Line);
}

// A server speaks only when asked: bytes that are already there when nothing
// more is due would be taken for the reply to the next command.
bool TWkCustomPop3Client::Unasked() const { return FDue.empty() && scReceivedPending(GetSocketHandle()) > 0; }

void TWkCustomPop3Client::EndOfBody() {
    FInBody = false;
    WatchSilence();
    if (Unasked()) {
        // More follows the "." though nothing more was asked: it was an
        // unstuffed "." inside the text, not its end. Nothing of it is given out.
        ccAbortSocket(GetSocketHandle(), WkErrBadReply);
        return;
    }
    if (FBodyKind == rkRetr) {
        try {
            FMessage->DecodeMessage();
        } catch (...) {
            // The message keeps what was read; the user of the client is told by the flag.
            FMessageDecodeFailed = true;
        }
        if (FMessage->DecodeFailed) FMessageDecodeFailed = true;
        FRetrUnderWay = false;
        DoPop3Message();
    } else if (FBodyKind == rkTop) {
        DoPop3Top();
    } else {
        DoPop3MultiLineResponse();
    }
    // The "." line has no reply code: the chain goes on as after "+OK".
    ChainStep(UnknownResponseText);
}

void TWkCustomPop3Client::ChainStep(const AnsiString& Text) {
    const bool taskRuns = FTask != ptNone;
    switch (FState) {
    case psConnect: {
        size_t lt = Text.find('<');
        size_t gt = Text.find('>');
        if (lt == AnsiString::npos || gt == AnsiString::npos || gt < lt)
            FApopTimestamp.clear();
        else
            FApopTimestamp = Text.substr(lt, gt - lt + 1);
        if (taskRuns) {
            if (EncryptedLogon && !FApopTimestamp.empty())
                SendAPop();
            else
                SendUser();
        }
        break;
    }
    case psUser:
        if (taskRuns) SendPassword();
        break;
    case psPass:
    case psApop:
        FInAuthorization = false;
        if (taskRuns) SendStatus();
        break;
    case psStat:
        if (FTask == ptLogon)
            DoPop3TaskComplete();
        else if (FTask == ptList)
            ListAll();
        else if (FTask == ptUIDL)
            SendUIDL(-1);
        break;
    case psList:
        if (FTask == ptList) DoPop3TaskComplete();
        break;
    case psUidl:
        if (FTask == ptUIDL) DoPop3TaskComplete();
        break;
    case psDele:
        SetState(psNoOp);
        break;
    default:
        break;
    }
}

void TWkCustomPop3Client::DoPop3Response(const AnsiString& Code, const AnsiString& Text) {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkResponse, Code == "+OK" ? 1 : 0);
    FLastReplyMultiLine = false;
    if (OnResponse) OnResponse(this, FState, Code, Text);
}

void TWkCustomPop3Client::DoPop3MultiLineResponse() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkMultiLine, 0);
    FCollecting = false;
    FLastReplyMultiLine = true;
    if (OnMultiLineResponse) OnMultiLineResponse(this, FState, FResponseLines);
}

void TWkCustomPop3Client::DoPop3Message() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkMessage, 0);
    FCollecting = false;
    SetState(psNoOp);
    if (OnMessage) OnMessage(this, FMessage);
}

void TWkCustomPop3Client::DoPop3Top() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkTop, 0);
    FCollecting = false;
    if (!OnTop) return;
    auto msgTop = std::make_unique<TWkMailMessage>();
    for (int i = 0; i < FResponseLines->Count(); ++i) msgTop->WriteLine(FResponseLines->Get(i));
    try {
        msgTop->DecodeMessage();
    } catch (...) {
        // OnTop gets the header as far as it was decoded.
    }
    OnTop(this, msgTop.get());
}

void TWkCustomPop3Client::DoPop3TaskComplete() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), lkTaskComplete, FTask);
    if (OnTaskComplete) {
        if (FLastReplyMultiLine) {
            OnTaskComplete(this, FTask, FResponseLines);
        } else {
            TStringList single;
            single.Add(FLastResponse);
            OnTaskComplete(this, FTask, &single);
        }
    }
    SetTask(ptNone);
}

void TWkCustomPop3Client::DoPop3Progress(uint32_t N) {
    if (OnProgress) OnProgress(this, N);
}

void TWkCustomPop3Client::DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) {
    if (Status == stConnect && FTask == ptNone) SetState(psNoOp);
    if (Status == stConnect) {
        SetIdleTimeout(FIdleTimeout);
    } else if (Status == stDisconnect) {
        const bool due = !FDue.empty() || FInBody;
        ForgetReplies();
        if (due) {
            // The server went away owing a reply: the task failed.
            DoError(Socket, WSAECONNRESET, WkSocketErrorText(WSAECONNRESET));
            TWkCustomClient::DoStatus(Socket, Status, Connection);
            return;
        }
        SetState(psNoOp);
        SetTask(ptNone);
    }
    if (Status == stProgress && FState == psRetr && OnProgress)
        OnProgress(this, scStatusSnapshot(Socket).BytesReceived);
    TWkCustomClient::DoStatus(Socket, Status, Connection);
}

void TWkCustomPop3Client::DoError(int Socket, int ErrCode, const AnsiString& ErrStr) {
    const bool ours = Socket == GetSocketHandle();
    if (ours) {
        FRetrieveFailed = FRetrUnderWay;
        FRetrUnderWay = false;
    }
    TWkCustomClient::DoError(Socket, ErrCode, ErrStr);
    // Every error ends the session (unless the handler already started another).
    if (ours && Socket == GetSocketHandle()) {
        ForgetReplies();
        ccCloseSocket(Socket);
    }
    SetState(psNoOp);
    if (FTask != ptNone) {
        FTask = ptError;
        DoPop3TaskComplete();
    }
}

void TWkCustomPop3Client::WndProc(TMessage& Msg) {
    if (Msg.Msg == WkMsgPop3StateChange) {
        if (Msg.WParam == 1 && OnStateChange) OnStateChange(this, TWkPop3States(Msg.LParam & 0xFF));
        return;
    }
    TWkSockControl::WndProc(Msg);
}

AnsiString TWkCustomPop3Client::StateToStr(TWkPop3States AState) const { return StateText(AState); }

AnsiString TWkCustomPop3Client::TaskToStr(TWkPop3Tasks ATask) const { return TaskText(ATask); }

AnsiString TWkCustomPop3Client::ExtractFirstPart(const AnsiString& Text) const {
    size_t blank = Text.find(' ');
    return blank == AnsiString::npos ? AnsiString() : Text.substr(0, blank);
}

AnsiString TWkCustomPop3Client::ExtractSecondPart(const AnsiString& Text) const {
    size_t blank = Text.find(' ');
    return blank == AnsiString::npos ? Text : Text.substr(blank + 1);
}

AnsiString TWkCustomPop3Client::GetLogString(int Socket, int Kind, int Value, int Extra) const {
    AnsiString text;
    switch (Kind) {
    case lkTaskComplete:
        text = "Generating OnTaskComplete event ";
        if (Value != ptError) text += AnsiString(TaskText(Value)) + TaskSuffix(Value);
        break;
    case lkTaskStart:
        text = AnsiString("Starting task: ") + TaskText(Value) + TaskSuffix(Value);
        break;
    case lkStateChange:
        text = AnsiString("State change: ") + StateText(Value) + StateSuffix(Value);
        break;
    case lkMultiLine:
        text = "Generating OnMultiLineResponse event";
        break;
    case lkResponse:
        text = AnsiString("Generating OnResponse event, Code = ") + (Value == 1 ? "+OK" : "-ERR");
        break;
    case lkMessage:
        text = "Generating OnMessage event";
        break;
    case lkTop:
        text = "Generating OnTop event";
        break;
    default:
        break;
    }
    return "[POP3] " + text + "\r\n";
}
