#include "WkPop3.h"

#include <climits>
#include <cstdint>
#include <memory>

#include "WkUtils.h"

namespace {

// Debug-log entry kinds.
enum : int {
    dkTaskComplete = 1,
    dkState = 2,
    dkMultiLine = 3,
    dkResponse = 4,
    dkMessage = 5,
    dkTop = 6,
    dkStartTask = 7,
};

const char* StateText(int s) {
    switch (s) {
    case psNoOp: return "No operation";
    case psConnect: return "Connecting to server";
    case psUser: return "Logging on with User";
    case psPass: return "Logging on with Password";
    case psStat: return "Retrieving mailbox status";
    case psList: return "Retrieving mailbox list";
    case psRetr: return "Retrieving message";
    case psDele: return "Marking message for deletion";
    case psRset: return "Resetting messages";
    case psApop: return "Logging on with APOP";
    case psTop: return "Retrieving top of message";
    case psUidl: return "Retrieving mailbox UID list";
    case psQuit: return "Disconnecting";
    case psSpecial: return "Special command";
    default: return "Unknown state";
    }
}

const char* StateSuffix(int s) {
    switch (s) {
    case psNoOp: return " {psNoOp)";
    case psConnect: return " (psConnect)";
    case psUser: return " (psUser)";
    case psPass: return " (psPass)";
    case psStat: return " (psStat)";
    case psList: return " (psList)";
    case psRetr: return " (psRetr)";
    case psDele: return " (psDele)";
    case psRset: return " (psRSet)";
    case psApop: return " (psApop)";
    case psTop: return " (psTop)";
    case psUidl: return " (psUidl)";
    case psQuit: return " (psQuit)";
    case psSpecial: return " (psSpecial)";
    default: return "";
    }
}

const char* TaskText(int t) {
    switch (t) {
    case ptNone: return "No task";
    case ptLogon: return "Logging on";
    case ptList: return "Retrieving mailbox list";
    case ptUIDL: return "Retrieving mailbox UID list";
    case ptError: return "An error occured with the last task.";
    default: return "Unknown task";
    }
}

const char* TaskSuffix(int t) {
    switch (t) {
    case ptNone: return " (ptNone)";
    case ptLogon: return " (ptLogon)";
    case ptList: return " (ptList)";
    case ptUIDL: return " (ptUIDL)";
    default: return "";
    }
}

bool StartsWith(const AnsiString& s, const char* prefix) {
    size_t n = std::char_traits<char>::length(prefix);
    return s.size() >= n && s.compare(0, n, prefix) == 0;
}

// A decimal number (leading blanks, an optional sign, digits, 32-bit range), else -1.
// Hexadecimal forms that StrToIntDef takes are no count of a STAT reply.
int32_t DecimalOrMinusOne(const AnsiString& s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i == s.size()) return -1;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
        if (v > int64_t(INT32_MAX) + 1) return -1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return -1;
    return int32_t(v);
}

}  // namespace

// ------------------------------------------------------------- life cycle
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

void TWkCustomPop3Client::SetState(TWkPop3States Value) {
    FState = Value;
    DebugLog.AddDebugEntry(this, GetSocketHandle(), dkState, Value);
    PostMessage(WM_WKPOP3STATECHANGE, 1, intptr_t(Value));
}

void TWkCustomPop3Client::SetTask(TWkPop3Tasks Value) {
    FTask = Value;
    if (Value != ptNone) DebugLog.AddDebugEntry(this, GetSocketHandle(), dkStartTask, Value);
}

// ------------------------------------------------------------------ tasks
// A connection on which QUIT went out answers nothing more (the server ends the
// session); a task then starts on a new connection rather than wait forever.
bool TWkCustomPop3Client::SessionOpen() const {
    return GetConnected() && FState != psQuit;
}

void TWkCustomPop3Client::CheckUIDLs(const AnsiString& Host) {
    SetTask(ptUIDL);
    if (SessionOpen())
        SendUIDL(-1);
    else
        Connect(Host);
}

void TWkCustomPop3Client::CheckList(const AnsiString& Host) {
    SetTask(ptList);
    if (SessionOpen())
        SendList(-1);
    else
        Connect(Host);
}

void TWkCustomPop3Client::ConnectAndLogon(const AnsiString& Host) {
    SetTask(ptLogon);
    if (SessionOpen()) {
        if (EncryptedLogon)
            SendAPop();
        else
            SendUser();
    } else {
        Connect(Host);
    }
}

void TWkCustomPop3Client::Connect(const AnsiString& Host) {
    SetState(psConnect);
    FCollecting = false;
    FInAuthorization = true;
    ccConnectSocket(Host);
}

// ---------------------------------------------------------------- senders
void TWkCustomPop3Client::PutLine(const AnsiString& Line) {
    scPutString(GetSocketHandle(), Line + "\r\n");
}

void TWkCustomPop3Client::SendUser() {
    SetState(psUser);
    PutLine("USER " + UserName);
}

void TWkCustomPop3Client::SendPassword() {
    SetState(psPass);
    PutLine("PASS " + Password);
}

void TWkCustomPop3Client::SendAPop() {
    if (!FInAuthorization) throw EWkPop3Exception(Format("%s can not be called in transaction state", "APOP"));
    SetState(psApop);
    PutLine("APOP " + UserName + " " + MD5SumOfString(FApopTimestamp + Password));
}

void TWkCustomPop3Client::SendStatus() {
    SetState(psStat);
    PutLine("STAT");
}

void TWkCustomPop3Client::SendList(int N) {
    SetState(psList);
    if (N == -1) {
        FCollecting = true;
        FResponseLines->Clear();
        PutLine("LIST");
    } else {
        PutLine("LIST " + IntToStr(N));
    }
}

void TWkCustomPop3Client::SendUIDL(int N) {
    SetState(psUidl);
    if (N == -1) {
        FCollecting = true;
        FResponseLines->Clear();
        PutLine("UIDL");
    } else {
        PutLine("UIDL " + IntToStr(N));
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
    PutLine("RETR " + IntToStr(N));
}

void TWkCustomPop3Client::SendTop(int N, int Lines) {
    SetState(psTop);
    FCollecting = true;
    FResponseLines->Clear();
    PutLine("TOP " + IntToStr(N) + " " + IntToStr(Lines));
}

void TWkCustomPop3Client::SendDelete(int N) {
    SetState(psDele);
    PutLine("DELE " + IntToStr(N));
}

void TWkCustomPop3Client::SendReset() {
    SetState(psRset);
    PutLine("RSET");
}

void TWkCustomPop3Client::SendNoOp() {
    SetState(psNoOp);
    FCollecting = false;
    PutLine("NOOP");
}

void TWkCustomPop3Client::SendQuit() {
    SetState(psQuit);
    if (GetConnected()) {
        PutLine("QUIT");
    } else {
        // A connect still in progress is abandoned, so no connection is left
        // open behind a client that reports psNoOp.
        if (GetSocketHandle() != -1) ccCloseSocket(GetSocketHandle());
        SetState(psNoOp);
    }
}

void TWkCustomPop3Client::SendSpecial(const AnsiString& Text, bool MultiLine) {
    SetState(psSpecial);
    FCollecting = MultiLine;
    if (MultiLine) FResponseLines->Clear();
    PutLine(Text);
}

// ------------------------------------------------------------------ verbs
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
    PutLine("TOP " + IntToStr(N) + " " + IntToStr(Lines));
    SetState(psTop);
}

void TWkCustomPop3Client::Quit() {
    SendQuit();
}

// ---------------------------------------------------------- reply reader
void TWkCustomPop3Client::DoReadLine(int Socket, const AnsiString& Line) {
    if (Socket != GetSocketHandle()) return;

    // Code and Text of the line, taken only where they are used: a message
    // line needs neither.
    int codeLen = 0;   // Code = the first codeLen bytes of Line; 0: "000"
    int textFrom = 0;  // 1-based start of Text in Line; 0: a fixed text
    const char* fixedText = "Empty";
    if (Line.empty()) {
    } else if (Line[0] == '+') {
        codeLen = 3;
        textFrom = 5;
    } else if (Line[0] == '-') {
        codeLen = 4;
        textFrom = 6;
    } else {
        fixedText = "Unknown response";
    }
    auto CodeOf = [&]() -> AnsiString { return codeLen ? Copy(Line, 1, codeLen) : AnsiString("000"); };
    auto TextOf = [&]() -> AnsiString { return textFrom ? Copy(Line, textFrom, int64_t(Line.size())) : fixedText; };
    FLastResponse = Line;

    if (FState == psStat) {
        const AnsiString Text = TextOf();
        size_t blank = Text.find(' ');
        if (blank == AnsiString::npos) {
            FMessageCount = -1;
            FMailboxSize = DecimalOrMinusOne(Text);
        } else {
            FMessageCount = DecimalOrMinusOne(Text.substr(0, blank));
            FMailboxSize = DecimalOrMinusOne(Text.substr(blank + 1));
        }
    }

    if (FCollecting) {
        bool nothingYet;
        if (FState == psRetr) {
            // Once a line is written the text is not empty; asking its size
            // would flush the text stream on every line.
            nothingYet = !FRetrWritten && FMessage->GetSize() == 0;
            if (nothingYet) scResetStats(Socket);
        } else {
            nothingYet = FResponseLines->Count() == 0;
        }
        if (nothingYet && (StartsWith(Line, "+OK") || StartsWith(Line, "-ERR"))) {
            DoPop3Response(CodeOf(), TextOf());
            return;
        }
        if (Line != ".") {
            if (FState == psRetr) {
                FRetrWritten = true;
                if (FRetrOverflow) return;
                try {
                    if (Line[0] == '.')
                        FMessage->WriteLine(Line.substr(1));
                    else
                        FMessage->WriteLine(Line);
                } catch (const EWkBaseException&) {
                    // Past the size a message text can hold: the rest of this
                    // message is dropped (one failure, not one per line), and
                    // it arrives flagged as a message that did not decode.
                    FRetrOverflow = true;
                    FMessageDecodeFailed = true;
                }
            } else {
                FResponseLines->Add(Line);
            }
            return;
        }
        if (FState == psRetr) {
            try {
                FMessage->DecodeMessage();
            } catch (...) {
                // The message keeps what was read; the user of the client is told by the flag.
                FMessageDecodeFailed = true;
            }
            if (FMessage->DecodeFailed) FMessageDecodeFailed = true;
            DoPop3Message();
        } else if (FState == psTop) {
            DoPop3Top();
        } else {
            DoPop3MultiLineResponse();
        }
    } else {
        DoPop3Response(CodeOf(), TextOf());
    }

    if (CodeOf() == "-ERR") {
        FCollecting = false;
        SetState(psNoOp);
        SetTask(ptNone);
        return;
    }
    ChainStep(TextOf());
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

// -------------------------------------------------------- event raisers
void TWkCustomPop3Client::DoPop3Response(const AnsiString& Code, const AnsiString& Text) {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), dkResponse, Code == "+OK" ? 1 : 0);
    FLastReplyMultiLine = false;
    if (OnResponse) OnResponse(this, FState, Code, Text);
}

void TWkCustomPop3Client::DoPop3MultiLineResponse() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), dkMultiLine, 0);
    FCollecting = false;
    FLastReplyMultiLine = true;
    if (OnMultiLineResponse) OnMultiLineResponse(this, FState, FResponseLines);
}

void TWkCustomPop3Client::DoPop3Message() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), dkMessage, 0);
    FCollecting = false;
    SetState(psNoOp);
    if (OnMessage) OnMessage(this, FMessage);
}

void TWkCustomPop3Client::DoPop3Top() {
    DebugLog.AddDebugEntry(this, GetSocketHandle(), dkTop, 0);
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
    DebugLog.AddDebugEntry(this, GetSocketHandle(), dkTaskComplete, FTask);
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

// ------------------------------------------------------ socket callbacks
void TWkCustomPop3Client::DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) {
    if (Status == stConnect && FTask == ptNone) SetState(psNoOp);
    if (Status == stConnect) {
        SetIdleTimeout(FIdleTimeout);
    } else if (Status == stDisconnect) {
        SetState(psNoOp);
        SetTask(ptNone);
    }
    if (Status == stProgress && FState == psRetr && OnProgress)
        OnProgress(this, scStatusSnapshot(Socket).BytesReceived);
    TWkCustomClient::DoStatus(Socket, Status, Connection);
}

void TWkCustomPop3Client::DoError(int Socket, int ErrCode, const AnsiString& ErrStr) {
    TWkCustomClient::DoError(Socket, ErrCode, ErrStr);
    if (FState == psConnect) ccCloseSocket(GetSocketHandle());
    SetState(psNoOp);
    if (FTask != ptNone) {
        FTask = ptError;
        DoPop3TaskComplete();
    }
}

void TWkCustomPop3Client::WndProc(TMessage& Msg) {
    if (Msg.Msg == WM_WKPOP3STATECHANGE) {
        if (Msg.WParam == 1 && OnStateChange) OnStateChange(this, TWkPop3States(Msg.LParam & 0xFF));
        return;
    }
    if (Msg.Msg == WM_QUERYENDSESSION) {
        Msg.Result = 1;
        return;
    }
    TWkSockControl::WndProc(Msg);
}

// ------------------------------------------------------------------ texts
AnsiString TWkCustomPop3Client::StateToStr(TWkPop3States AState) const {
    return StateText(AState);
}

AnsiString TWkCustomPop3Client::TaskToStr(TWkPop3Tasks ATask) const {
    return TaskText(ATask);
}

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
    case dkTaskComplete:
        text = "Generating OnTaskComplete event ";
        if (Value != ptError) text += AnsiString(TaskText(Value)) + TaskSuffix(Value);
        break;
    case dkStartTask:
        text = AnsiString("Starting task: ") + TaskText(Value) + TaskSuffix(Value);
        break;
    case dkState:
        text = AnsiString("State change: ") + StateText(Value) + StateSuffix(Value);
        break;
    case dkMultiLine: text = "Generating OnMultiLineResponse event"; break;
    case dkResponse:
        text = AnsiString("Generating OnResponse event, Code = ") + (Value == 1 ? "+OK" : "-ERR");
        break;
    case dkMessage: text = "Generating OnMessage event"; break;
    case dkTop: text = "Generating OnTop event"; break;
    default: break;
    }
    return "[POP3] " + text + "\r\n";
}
