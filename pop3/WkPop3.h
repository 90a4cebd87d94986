// POP3 client component (RFC 1939): an event-driven state machine over one
// connection of the socket layer. All of it runs on the GUI thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "Classes.h"
#include "SysUtils.h"
#include "WkEmailClass.h"
#include "WkMsg.h"

VELLUMO_DECLARE_EXCEPTION(EWkPop3Exception, EWkBaseException)

enum TWkPop3States : uint8_t {
    psNoOp = 0,
    psConnect = 1,
    psUser = 2,
    psPass = 3,
    psStat = 4,
    psList = 5,
    psRetr = 6,
    psDele = 7,
    psRset = 8,
    psApop = 9,
    psTop = 10,
    psUidl = 11,
    psQuit = 12,
    psSpecial = 13,
};

// A RETR whose text passes this many bytes ends the session with WkErrResponseTooLong (or,
// for one line longer than that, WkErrLineTooLong).
constexpr int64_t WkMaxPop3MessageBytes = int64_t(256) << 20;

// Inside a retrieved text, this many bytes received without a line end restart the silence
// clock as a whole line does.
constexpr size_t WkTextSilenceStep = size_t(64) << 10;

enum TWkPop3Tasks : uint8_t { ptNone = 0, ptLogon = 1, ptList = 2, ptUIDL = 3, ptError = 4 };

// Private message of the hidden window that carries a state change (WParam 1).
constexpr uint32_t WkMsgPop3StateChange = 4774;

class TWkCustomPop3Client;

// How one status line reads: "+OK", "-ERR", or no status line at all. Code and
// Text are what OnResponse gives for the line.
enum TWkPop3ReplyKind : uint8_t { pkOk = 0, pkErr, pkNoStatus };
struct TWkPop3ReplyLine {
    TWkPop3ReplyKind Kind = pkNoStatus;
    AnsiString Code;
    AnsiString Text;
};
TWkPop3ReplyLine ClassifyPop3Reply(const AnsiString& Line);
// The "." line that ends a multi-line reply.
bool IsPop3EndOfBody(std::string_view Line);
// A text line of a multi-line reply without its stuffed leading ".".
std::string_view UnstuffPop3Line(std::string_view Line);

using TWkPop3StateChangeEvent = std::function<void(TWkCustomPop3Client* Client, TWkPop3States State)>;
using TWkPop3ResponseEvent = std::function<void(TWkCustomPop3Client* Client, TWkPop3States ResponseTo,
                                                const AnsiString& Code, const AnsiString& Response)>;
using TWkPop3ProgressEvent = std::function<void(TWkCustomPop3Client* Client, uint32_t CharsTransferred)>;
using TWkPop3MultiLineResponseEvent =
    std::function<void(TWkCustomPop3Client* Client, TWkPop3States ResponseTo, TStringList* Response)>;
using TWkPop3MessageEvent = std::function<void(TWkCustomPop3Client* Client, TWkMailMessage* Message)>;
using TWkPop3TaskCompleteEvent =
    std::function<void(TWkCustomPop3Client* Client, TWkPop3Tasks Task, TStringList* Response)>;
using TWkPop3TopEvent = std::function<void(TWkCustomPop3Client* Client, TWkMailMessage* MsgTop)>;

class TWkCustomPop3Client : public TWkCustomEmailClass {
public:
    explicit TWkCustomPop3Client(TObject* AOwner = nullptr);
    ~TWkCustomPop3Client() override;
    const char* ClassName() const override { return "TWkCustomPop3Client"; }

    AnsiString GetLogString(int Socket, int Kind, int Value, int Extra) const override;
    void DoError(int Socket, int ErrCode, const AnsiString& ErrStr) override;
    void DoReadLine(int Socket, const AnsiString& Line) override;
    void DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) override;
    void WndProc(TMessage& Msg) override;

    AnsiString UserName;
    AnsiString Password;
    bool EncryptedLogon = false;  // APOP when the greeting carries a timestamp
    uint32_t GetIdleTimeout() const { return FIdleTimeout; }
    void SetIdleTimeout(uint32_t Value);  // applied at once while connected
    // While a reply is due, this many ms without a whole line from the server (counted
    // from the command) end the session with WSAETIMEDOUT (default 60000, 0 = never); inside a
    // retrieved text, WkTextSilenceStep bytes of a line count as a line. The connect time-out
    // is the socket layer's ConnectTimeout (default 30000).
    uint32_t GetSilenceTimeout() const { return FSilenceTimeout; }
    void SetSilenceTimeout(uint32_t Value);
    // Bytes a retrieved text may hold (default WkMaxPop3MessageBytes).
    int64_t GetMaxMessageBytes() const { return FMaxMessageBytes; }
    void SetMaxMessageBytes(int64_t Value) { FMaxMessageBytes = Value; }

    TWkPop3States State() const { return FState; }
    TWkPop3Tasks Task() const { return FTask; }
    TWkMailMessage* Message() const { return FMessage; }
    // The last RETR's text did not decode: Message holds the text as received
    // and the model as far as it was read (of a text too large to hold, the
    // lines that fit). Cleared by the next RETR.
    bool GetMessageDecodeFailed() const { return FMessageDecodeFailed; }
    // A RETR was under way (sent, its message not raised) when the session ended
    // with an error: read it in OnError. Cleared by the next RETR and by Connect.
    bool GetRetrieveFailed() const { return FRetrieveFailed; }
    // The mailbox listing (UIDL or LIST of all mails) passed WkMaxResponseBytes, which
    // ended the session with WkErrResponseTooLong: read it in OnError. Cleared by Connect.
    bool GetListingTooLarge() const { return FListingTooLarge; }
    // Replies still due from the server, and whether a multi-line body is being read.
    size_t GetRepliesDue() const { return FDue.size(); }
    // In OnResponse: the status line answers a DELE. Replies pair with the commands in the
    // order sent, so this holds while DELE replies come between those of other commands.
    bool GetAnswersDelete() const { return FAnswering == rkDele; }
    bool GetInAuthorization() const { return FInAuthorization; }
    const AnsiString& GetApopTimestamp() const { return FApopTimestamp; }
    bool GetCollecting() const { return FCollecting; }
    bool GetLastReplyMultiLine() const { return FLastReplyMultiLine; }
    TStringList* GetResponseLines() const { return FResponseLines; }
    const AnsiString& GetLastResponse() const { return FLastResponse; }
    int32_t GetMailboxSize() const { return FMailboxSize; }
    int32_t GetMessageCount() const { return FMessageCount; }

    // The client is passed first to every event.
    TWkPop3StateChangeEvent OnStateChange;
    TWkPop3ResponseEvent OnResponse;
    TWkPop3ProgressEvent OnProgress;
    TWkPop3MultiLineResponseEvent OnMultiLineResponse;
    TWkPop3MessageEvent OnMessage;
    TWkPop3TaskCompleteEvent OnTaskComplete;
    TWkPop3TopEvent OnTop;

    // A task's host text is "host" or "host:port".
    void CheckUIDLs(const AnsiString& Host);
    // Nothing calls it: the mail check goes by unique id (CheckUIDLs).
    void CheckList(const AnsiString& Host);
    void ConnectAndLogon(const AnsiString& Host);
    void Connect(const AnsiString& Host);

    void SendUser();
    void SendPassword();
    void SendAPop();
    void SendStatus();
    void SendList(int N);
    void SendUIDL(int N);
    void SendRetrieve(int N);
    // Nothing calls it: Top does the same after its guard.
    void SendTop(int N, int Lines);
    void SendDelete(int N);
    void SendReset();
    void SendNoOp();
    void SendQuit();
    void SendSpecial(const AnsiString& Text, bool MultiLine);

    // All verbs but Quit are refused in the authorization state.
    void Retrieve(int N);
    void Delete(int N);
    void List(int N);
    void ListAll();
    void UIDL(int N);
    void UIDLAll();
    void Status();
    void Reset();
    void NoOp();
    void Top(int N, int Lines);
    void Quit();

    AnsiString StateToStr(TWkPop3States AState) const;
    AnsiString TaskToStr(TWkPop3Tasks ATask) const;
    AnsiString ExtractFirstPart(const AnsiString& Text) const;
    AnsiString ExtractSecondPart(const AnsiString& Text) const;

    // Nothing calls it: DoStatus raises OnProgress itself.
    void DoPop3Progress(uint32_t N);

protected:
    void SetState(TWkPop3States Value);
    void SetTask(TWkPop3Tasks Value);
    void DoPop3Response(const AnsiString& Code, const AnsiString& Text);
    void DoPop3MultiLineResponse();
    void DoPop3Message();
    void DoPop3Top();
    void DoPop3TaskComplete();

private:
    // What the reply to a command sent is: one status line, or a status line
    // that on "+OK" is followed by a body up to ".".
    enum TReplyKind : uint8_t { rkGreeting, rkSingle, rkQuit, rkDele, rkList, rkRetr, rkTop };
    void PutLine(const AnsiString& Line, TReplyKind Kind);
    void CheckTransaction(const char* Command) const;
    void ChainStep(const AnsiString& Text);
    void BodyLine(int Socket, const AnsiString& Line);
    void EndOfBody();
    bool Unasked() const;
    void ForgetReplies();
    void WatchSilence();
    void EndSession();

    std::deque<TReplyKind> FDue;         // replies due, oldest first
    TReplyKind FAnswering = rkGreeting;  // the command the status line handled last answers
    bool FInBody = false;                // reading the body of FBodyKind
    TReplyKind FBodyKind = rkSingle;
    size_t FBodyBytes = 0;  // bytes of the body so far (of a RETR: its unstuffed text)
    bool FSilenceWatched = false;
    size_t FSilenceStep = 0;  // the socket's silence step now
    uint32_t FSilenceTimeout = 60000;
    int64_t FMaxMessageBytes = WkMaxPop3MessageBytes;
    bool FRetrieveFailed = false;
    bool FRetrUnderWay = false;
    bool FListingTooLarge = false;

    TWkPop3States FState = psNoOp;
    TWkPop3Tasks FTask = ptNone;
    bool FInAuthorization = false;
    AnsiString FApopTimestamp;
    bool FCollecting = false;
    bool FLastReplyMultiLine = false;
    TStringList* FResponseLines = nullptr;
    AnsiString FLastResponse;
    TWkMailMessage* FMessage = nullptr;
    bool FMessageDecodeFailed = false;
    bool FRetrWritten = false;   // a line of the current RETR went into Message
    bool FRetrOverflow = false;  // the current RETR outgrew what Message can hold
    int32_t FMailboxSize = 0;
    int32_t FMessageCount = 0;
    uint32_t FIdleTimeout = 0;
};

// The published form; no behaviour of its own.
class TWkPop3Client : public TWkCustomPop3Client {
public:
    explicit TWkPop3Client(TObject* AOwner = nullptr) : TWkCustomPop3Client(AOwner) {}
    const char* ClassName() const override { return "TWkPop3Client"; }
};
