// SMTP client component: sends a built message to one SMTP server, driven by
// the replies that the socket layer delivers line by line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "Classes.h"
#include "SysUtils.h"
#include "WkEmailClass.h"
#include "WkMsg.h"

// The ordinals travel in window messages and events: the order is fixed.
enum TWkSmtpStates : uint8_t {
    ssNoOp = 0,
    ssConnect,
    ssEhlo,
    ssHelo,
    ssMailFrom,
    ssRcptTo,
    ssRcptCC,
    ssRcptBcc,
    ssData,
    ssRSet,
    ssHelp,
    ssSendEnvelope,
    ssSendMessage,
    ssSpecial,
    ssQuit,
    ssAuthLogin,
    ssAuthUser,
    ssAuthPass
};

enum TWkSmtpTasks : uint8_t { stNoTask = 0, stLogon, stSendMail, stError };

class TWkCustomSmtpClient;

// How one reply line reads. A line that does not begin with three decimal
// digits is malformed: an error reply with code 0, never a success.
enum TWkSmtpReplyKind : uint8_t { rkFinal = 0, rkContinuation, rkMalformed };
struct TWkSmtpReplyLine {
    int Code = 0;
    TWkSmtpReplyKind Kind = rkMalformed;
};
TWkSmtpReplyLine ClassifySmtpReply(const AnsiString& Line);

// A refusal that ends the task: any code of 400 or more but to EHLO (HELO follows) and to a
// step of AUTH LOGIN (the send goes on without it); a 421 always, since the server is closing.
bool SmtpRefusalEndsTask(TWkSmtpStates ResponseTo, int Code);
// The server says it is closing the connection; nothing more is said to it.
constexpr int SmtpClosingCode = 421;

// One address with its display name, as a recipient entry or a From text gives it.
struct TWkMailbox {
    AnsiString Name;     // as typed (a quoted-string unquoted); empty for a bare address
    AnsiString Address;  // without angle brackets
    AnsiString Text;     // the header form: the entry as it stands when its name needs no change
};

using TWkSmtpConnectErrorEvent =
    std::function<void(TWkCustomSmtpClient* Client, int ErrCode, const AnsiString& ErrStr)>;
using TWkSmtpStateChangeEvent = std::function<void(TWkCustomSmtpClient* Client, TWkSmtpStates State)>;
using TWkSmtpResponseEvent =
    std::function<void(TWkCustomSmtpClient* Client, TWkSmtpStates ResponseTo, int Code, const AnsiString& Response)>;
using TWkSmtpMultiLineResponseEvent =
    std::function<void(TWkCustomSmtpClient* Client, TWkSmtpStates ResponseTo, TStringList* Response)>;
using TWkSmtpProgressEvent = std::function<void(TWkCustomSmtpClient* Client, uint32_t CharsTransferred)>;
using TWkSmtpNextMessageEvent = std::function<void(TWkCustomSmtpClient* Client, bool& NextMsgReady)>;
using TWkSmtpTaskCompleteEvent = std::function<void(TWkCustomSmtpClient* Client, TWkSmtpTasks Task)>;
using TWkSmtpEncodeActionEvent = std::function<void(TWkCustomSmtpClient* Client, bool EncodeStart)>;

// Private window message of the client: WParam 1 = state change, 2 = task complete.
constexpr uint32_t WkMsgSmtpEvent = 4773;

class TWkCustomSmtpClient : public TWkCustomEmailClass {
public:
    explicit TWkCustomSmtpClient(TObject* AOwner = nullptr);
    ~TWkCustomSmtpClient() override;
    const char* ClassName() const override { return "TWkCustomSmtpClient"; }

    // Each verb sends at most one command and returns at once.
    // Raises EWkBaseException "Can not comply, wrong state" unless idle.
    void SendMail(const AnsiString& Host, bool QuitWhenDone);
    void ConnectAndLogon(const AnsiString& Host);
    void Connect(const AnsiString& Host);
    // Sends QUIT once per connection; asked again while that QUIT is still
    // unanswered, it ends the connection instead. A connect under way is given up.
    void Quit();
    void Reset();
    void Help();
    void NoOp();
    void SendSpecial(const AnsiString& Command, bool Collect);

    void SendEhlo();
    void SendHelo();
    void SendAuthLogin();
    void SendAuthUser();
    void SendAuthPass();
    void SendMailFrom();
    void SendRcptTo();
    void SendData();
    void SendMessageBlock();
    void SendQuit();
    void SendHelp();
    void SendNoOp();

    // The address of a header text in angle brackets ("" when there is none).
    static AnsiString ExtractAddress(const AnsiString& Text);
    // Reads "address" or "name <address>" (the name plain, a quoted-string or an encoded word),
    // nothing before or after; the address one "@" between two non-empty parts of printable
    // ASCII without blanks or ()<>[]:;\,". False for any other text. Serves MAIL FROM and RCPT
    // TO; a text it refuses is taken by ExtractAddress.
    static bool ReadMailbox(const AnsiString& Text, TWkMailbox& Box);
    // A recipient entry as the user typed it: blanks around it dropped, read by ReadMailbox,
    // and an address that passes IsValidAddress. Its Text is what goes into To: and what
    // RCPT TO reads again.
    static bool ReadRecipient(const AnsiString& Entry, TWkMailbox& Box);
    // The header form of a name and an address: the name by WkDisplayName, then " <address>".
    static AnsiString MailboxText(const AnsiString& Name, const AnsiString& Address);
    // The user's own address as a setting holds it: blanks around it dropped, then a plain
    // address (no name, no brackets) that passes IsValidAddress. False for any other text.
    static bool ReadSenderAddress(const AnsiString& Setting, AnsiString& Address);

    // The texts are pure functions of their arguments.
    static AnsiString StateToStr(TWkSmtpStates State);
    static AnsiString TaskToStr(TWkSmtpTasks Task);
    // Raises EWkBaseException "Invalid response code" outside 99..999.
    static AnsiString ResultMsg(int Code);
    static bool IsValidAddress(const AnsiString& Text);
    AnsiString GetLogString(int Socket, int Kind, int Value, int Extra) const override;

    TWkMailMessage* Message() const { return FMessage.get(); }  // replaced after each sent message
    void SetMessage(TWkMailMessage* Value);                     // copies Value's text
    TWkSmtpStates State() const { return FState; }
    TWkSmtpTasks Task() const { return FTask; }
    bool GetAuthenticated() const { return FAuthenticated; }
    uint32_t GetIdleTimeout() const { return FIdleTimeout; }
    void SetIdleTimeout(uint32_t Ms);
    // How long the server may take to answer the final "." (RFC 5321 gives it
    // ten minutes); the idle time-out holds for every other wait.
    uint32_t GetFinalReplyTimeout() const { return FFinalReplyTimeout; }
    void SetFinalReplyTimeout(uint32_t Ms) { FFinalReplyTimeout = Ms; }
    // How long the text may wait without a byte of it leaving (a server that stops reading).
    uint32_t GetSendStallTimeout() const { return FSendStallTimeout; }
    void SetSendStallTimeout(uint32_t Ms) { FSendStallTimeout = Ms; }
    // The server answered the final "." of the current message with a 2xx.
    bool GetMessageAccepted() const { return FMessageAccepted; }
    // Reads and writes the handler of the current Message.
    TWkCodingProgressEvent GetOnCodingProgress() const;
    void SetOnCodingProgress(const TWkCodingProgressEvent& Handler);

    TStringList* const Attachments;  // full paths, filled by the application
    AnsiString XMailer;
    AnsiString UserID;
    AnsiString Password;
    // The envelope sender (MAIL FROM), a plain address; empty: the address of the From mailbox.
    AnsiString Sender;
    AnsiString Domain;
    bool IncludeBCC = false;
    bool EnableAuth = false;

    // The final line of the reply read last: its code and its text from the fifth
    // character (line end included). Set before OnResponse / OnMultiLineResponse
    // are raised, so a multi-line handler can tell a refusal from a success.
    int GetLastResponseCode() const { return FLastResponseCode; }
    const AnsiString& GetLastResponse() const { return FLastResponse; }
    // Why the last task failed: the refusing reply line, the socket error text or
    // "Connection closed by server". Cleared when a task starts.
    const AnsiString& GetLastError() const { return FLastError; }
    // The whole text and its "." went out and the session ended (a close, an error, silence)
    // before their reply came, or that reply is still awaited: the server may have taken
    // the mail. Cleared when a task starts.
    bool GetOutcomeUnknown() const { return FOutcomeUnknown || TextUnanswered(); }
    // The server closed the connection while a task was running (the task then
    // ends silently, without a task-complete event). Cleared when a task starts.
    bool GetClosedDuringTask() const { return FClosedDuringTask; }

    TWkSmtpEncodeActionEvent OnEncodeAction;
    TWkSmtpConnectErrorEvent OnConnectError;
    TWkSmtpStateChangeEvent OnStateChange;
    TWkSmtpResponseEvent OnResponse;
    TWkSmtpMultiLineResponseEvent OnMultiLineResponse;
    TWkSmtpProgressEvent OnProgress;
    TWkSmtpNextMessageEvent OnNextMessage;
    TWkSmtpTaskCompleteEvent OnTaskComplete;

    void DoError(int Socket, int ErrCode, const AnsiString& ErrStr) override;
    void DoReadLine(int Socket, const AnsiString& Line) override;
    void DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) override;
    void DoIdleTimeout(int Socket, bool& Reset) override;
    void WndProc(TMessage& Msg) override;

protected:
    void SetState(TWkSmtpStates Value);
    void SetTask(TWkSmtpTasks Value);
    void DoResponse(const AnsiString& Line);
    void DoMultiLineResponse(TStringList* Lines);
    bool DoNextMessage();
    void DoTaskComplete();
    // Nothing in the client calls it; OnEncodeAction is kept for its users.
    void DoEncodeAction(bool EncodeStart);
    // Hands one chunk of the message text to the socket layer.
    virtual void PutChunk(const AnsiString& Chunk);

private:
    void SendCommand(const AnsiString& Text);
    void HandleReplyLine(const AnsiString& Line);
    // The command a final reply line answers, or false when no such command can get it.
    bool PairReply(const TWkSmtpReplyLine& Reply, TWkSmtpStates& Answered);
    bool TextUnanswered() const;
    // The text and its "." have all left for the network (queued is not sent).
    bool TextLeft() const;
    // Once the text has left, the wait for its reply begins. True when it began now.
    bool BeginFinalWaitWhenLeft();
    // Holds the text back while the socket has more than MaxQueuedText of it unwritten.
    void PaceText(TWkMailMessage* Msg);
    // The commands go, unanswered, with their connection.
    void ForgetDue();
    // The bookkeeping of a final reply line: its code and text, the events. False when a
    // handler ended this connection or started another.
    bool TakeReply(const AnsiString& Line, const TWkSmtpReplyLine& Reply, TWkSmtpStates Answered);
    // The step after a reply that passed the error check, decided by the state.
    void NextStep(int Code);
    void LogonDone();
    void AfterMessage();
    void StartTask(TWkSmtpTasks Task);
    // Ends the connection from this side: idle again, and no task left running.
    void CloseAndIdle();
    // Closes the connection (when there is one) without a close notice.
    void CloseConnection();
    // The end of a session after QUIT: answered, refused or left unanswered.
    void QuitDone(bool Refused);
    // Silence: the task ends with an error, the line is closed.
    void EndSession(const AnsiString& ErrStr);
    void WaitForFinalReply(bool Waiting);

    bool FAuthenticated = false;
    std::unique_ptr<TWkMailMessage> FMessage;
    TWkSmtpStates FState = ssNoOp;
    TWkSmtpTasks FTask = stNoTask;
    bool FCollecting = false;
    bool FQuitWhenDone = false;
    bool FBareConnection = false;
    bool FQuitSent = false;      // QUIT already went out on this connection
    bool FQuitAnswered = false;  // and a reply came back to it
    bool FSendingText = false;   // SendMessageBlock is queueing the text
    // The commands sent and not yet answered, oldest first, by the state each entered
    // (the greeting counts as ssConnect, the text and its "." as ssSendMessage).
    std::deque<TWkSmtpStates> FDue;
    TWkSmtpStates FAnswered = ssNoOp;  // what the reply being raised answers
    bool FOutcomeUnknown = false;
    std::unique_ptr<TStringList> FResponseLines;
    std::unique_ptr<TStringList> FRecipientsLeft;
    uint32_t FIdleTimeout = 0;
    AnsiString FHost;  // the host text of the last connect
    uint32_t FFinalReplyTimeout = 600000;
    bool FAwaitingFinalReply = false;  // the socket runs on FFinalReplyTimeout
    uint32_t FSendStallTimeout = 60000;
    bool FTextQueued = false;  // the "." of the text has been handed to the socket
    uint64_t FTextEnd = 0;     // and it has left once the socket has written this many bytes
    bool FMessageAccepted = false;
    size_t FReplyBytes = 0;  // bytes of the multi-line reply collected
    int FLastResponseCode = 0;
    AnsiString FLastResponse;
    AnsiString FLastError;
    bool FClosedDuringTask = false;
};

// The published form; adds no behaviour.
class TWkSmtpClient : public TWkCustomSmtpClient {
public:
    explicit TWkSmtpClient(TObject* AOwner = nullptr) : TWkCustomSmtpClient(AOwner) {}
    const char* ClassName() const override { return "TWkSmtpClient"; }
};
