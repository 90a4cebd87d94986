// Socket layer of the mail components: one TCP client connection per component,
// event-driven on the GUI thread's event loop. Plain C++ interface; the Qt socket,
// timer and hidden window live in the implementation.
//
// Every notification (connect, each received line, close, error, timer tick)
// reaches the component through its hidden window, i.e. through the virtual
// WndProc, so notifications keep flowing inside nested event loops (modal
// dialogs, SafeYield).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "Classes.h"
#include "SysUtils.h"

// ------------------------------------------------------------ window messages
// One message of a component's hidden window.
struct TMessage {
    uint32_t Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;
// The socket layer's own notification message (queued socket events).
constexpr uint32_t WM_WKSOCKNOTIFY = 0x8001;

// ----------------------------------------------------------- errors and codes
// Winsock's numbers, so users see the errors they know.
constexpr int WSAEACCES = 10013;
constexpr int WSAEINVAL = 10022;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
// A received line longer than the socket's line limit (WkMaxLineBuf unless the
// component raised it): the connection is ended.
constexpr int WKE_LINETOOLONG = 8001;
constexpr size_t WkMaxLineBuf = 1048576;
// A multi-line response past WkMaxResponseLines lines or WkMaxResponseBytes bytes.
constexpr int WKE_RESPONSETOOLONG = 8002;
constexpr size_t WkMaxResponseLines = 100000;
constexpr size_t WkMaxResponseBytes = 64u * 1024 * 1024;
// A reply line that is no reply of the protocol where one is due.
constexpr int WKE_BADREPLY = 8003;
// The longest line a message text may hold (its 32-bit size bound).
constexpr size_t WkMaxMessageLine = 0x7FFFFFFF - 2;

// Reads a host text as a connect does: "host", "host:port" or "[v6]:port", blanks around
// it ignored. False, with the Winsock number of the failure, for an empty host or a port
// that is not 1 to 65535; Port is DefaultPort when the text names none.
bool WkSplitHostText(const AnsiString& HostText, uint16_t DefaultPort, AnsiString& Host, uint16_t& Port, int& ErrCode);

// The text of a Winsock error number ("Connection refused" for 10061, ...).
AnsiString WkSocketErrorText(int ErrCode);

// A failure of the socket layer with its Winsock number.
class EWkWinSockError : public EWkBaseException {
public:
    EWkWinSockError(int ErrCode, const AnsiString& Msg) : EWkBaseException(Msg), ErrCode(ErrCode) {}
    const char* ClassName() const override { return "EWkWinSockError"; }
    int ErrCode;
};
// "Socket not assigned": an operation on a socket the component does not have.
VELLUMO_DECLARE_EXCEPTION(EWkNoSocketError, EWkBaseException)

// Exceptions that escape a component's callbacks go to the component's DoError
// when they are the socket layer's own (EWkWinSockError, EWkNoSocketError); any
// other goes to the application (its exception display). The
// application object sets the handler; an empty handler restores the default,
// which prints the text to stderr.
using TWkExceptionHandler = std::function<void(std::exception_ptr)>;
void WkSetApplicationExceptionHandler(TWkExceptionHandler Handler);
void WkHandleApplicationException(std::exception_ptr E);

// ---------------------------------------------------------------- data types
enum TWkStatusType : uint8_t { stConnect = 0, stDisconnect = 1, stProgress = 2 };

// The connection a status notice is about.
struct TWkConnRec {
    int Socket = -1;
    AnsiString Host;  // as given to the connect (without the port)
    uint16_t Port = 0;
    AnsiString RemoteAddress;  // numeric, once connected
    AnsiString LocalAddress;
    uint16_t LocalPort = 0;
};

// Byte counters of a socket. The first two count since the last scResetStats;
// a sent text counts once it has gone out whole.
struct TWkSockStatRec {
    uint32_t BytesReceived = 0;
    uint32_t BytesSent = 0;
    uint64_t TotalReceived = 0;
    uint64_t TotalSent = 0;
    uint32_t LinesReceived = 0;  // since the last reset
};

// Settings applied to the lines of the component's sockets.
// Each new socket takes them when it is opened.
struct TWkSockDefaults {
    // Deliver lines without their CR LF (or LF); otherwise with the terminator received.
    bool StripLineTerminator = false;
    // Longest line delivered (terminator not counted); a longer one ends the
    // connection with WKE_LINETOOLONG. Per socket: scSetLineLimit.
    size_t MaxLineLength = WkMaxLineBuf;
    // A connect not completed within this many ms ends with WSAETIMEDOUT; 0 = never.
    uint32_t ConnectTimeout = 30000;
    // A connected socket on which no byte moved (received, or sent) for this many ms
    // ends with WSAETIMEDOUT; 0 = never. Per socket: scSetSilenceTimeout.
    uint32_t SilenceTimeout = 0;
};

class TWkSockControl;

// --------------------------------------------------------------------- logs
// Both logs are off by default. When on they keep the last MaxKept entries in
// memory and append each entry to FileName when it is set (created mode 0600).
class TWkLogBase {
public:
    virtual ~TWkLogBase() = default;
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    const AnsiString& GetFileName() const { return FFileName; }
    void SetFileName(const AnsiString& Value) { FFileName = Value; }
    size_t MaxKept = 1000;
    const std::deque<AnsiString>& Entries() const { return FEntries; }
    void Clear() { FEntries.clear(); }

protected:
    void Write(const AnsiString& Text);

private:
    bool FEnabled = false;
    AnsiString FFileName;
    std::deque<AnsiString> FEntries;
};

// Component-defined entries rendered by the component's GetLogString.
class TWkDebugLog : public TWkLogBase {
public:
    void AddDebugEntry(const TWkSockControl* Source, int Socket, int Kind, int Value, int Extra = 0);
};

// Connection events and the protocol lines sent and received. Secrets never
// reach it: the argument of PASS, the digest of APOP, the data of AUTH and every
// line sent in answer to a server challenge ("334 ..." or "+ ...") are masked.
class TWkEventLog : public TWkLogBase {
public:
    void AddEvent(int Socket, const AnsiString& Text);
    void AddReceived(int Socket, const AnsiString& Line);
    // AfterChallenge: the last line received on that socket was a challenge.
    void AddSent(int Socket, const AnsiString& Line, bool AfterChallenge);
    static AnsiString MaskSecrets(const AnsiString& Line, bool AfterChallenge);
};

// ------------------------------------------------------------------ events
using TWkSockErrorEvent = std::function<void(TObject* Sender, int Socket, int ErrCode, const AnsiString& ErrStr)>;
using TWkSockStatusEvent =
    std::function<void(TObject* Sender, int Socket, TWkStatusType Status, const TWkConnRec& Connection)>;
using TWkIdleTimeoutEvent = std::function<void(TObject* Sender, int Socket, bool& Reset)>;
// Replies of name look-ups; this layer resolves inside the connect and raises none of them.
using TWkAddressReplyEvent = std::function<void(TObject* Sender, const AnsiString& Name, const AnsiString& Address)>;
using TWkNameReplyEvent = std::function<void(TObject* Sender, const AnsiString& Address, const AnsiString& Name)>;
using TWkPortReplyEvent = std::function<void(TObject* Sender, const AnsiString& Service, int Port)>;
using TWkServiceReplyEvent = std::function<void(TObject* Sender, int Port, const AnsiString& Service)>;
using TWkErrorReplyEvent = std::function<void(TObject* Sender, int ErrCode, const AnsiString& ErrStr)>;

// --------------------------------------------------------------- components
class TWkBaseComponent : public TObject {
public:
    explicit TWkBaseComponent(TObject* AOwner = nullptr) : FOwner(AOwner) {}
    ~TWkBaseComponent() override = default;
    const char* ClassName() const override { return "TWkBaseComponent"; }
    TObject* GetOwner() const { return FOwner; }
    AnsiString Name;

private:
    TObject* FOwner;
};

// Sockets identified by handle, a hidden window, a timer and the logs.
class TWkSockControl : public TWkBaseComponent {
public:
    explicit TWkSockControl(TObject* AOwner = nullptr);
    ~TWkSockControl() override;
    const char* ClassName() const override { return "TWkSockControl"; }

    // Hidden window. PostMessage queues a message for WndProc (a later turn of the
    // event loop, in posting order); Perform calls WndProc at once.
    void PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam);
    intptr_t Perform(uint32_t Msg, uintptr_t WParam, intptr_t LParam);
    // Handles the socket layer's own messages (WM_WKSOCKNOTIFY, WM_TIMER); drops others.
    virtual void WndProc(TMessage& Message);

    // Renders one debug-log entry of this component (a "class function": uses no state).
    virtual AnsiString GetLogString(int Socket, int Kind, int Value, int Extra) const;

    // The component's main socket, -1 without one (TWkCustomClient has one).
    virtual int GetSocketHandle() const { return -1; }

    // Socket operations.
    void ccCloseSocket(int Socket);  // closes and frees it; no stDisconnect follows
    // Ends the connection at once because of ErrCode: nothing more is sent or
    // received, undelivered lines are dropped, GetConnected turns false, and DoError
    // (Socket, ErrCode, its text) follows from the message loop, after which the
    // socket is freed (no stDisconnect). Only the first failure of a connection is
    // reported: the socket layer's own (line too long, time-outs, a close inside a
    // line) end it the same way.
    void ccAbortSocket(int Socket, int ErrCode);
    // Queues Text unchanged; EWkNoSocketError "Socket not assigned" without that socket.
    void scPutString(int Socket, const AnsiString& Text);
    void scResetStats(int Socket);
    // Bytes received on the socket and not yet delivered as lines (during
    // DoReadLine: those after the line being handled).
    uint64_t scReceivedPending(int Socket) const;
    TWkSockStatRec scStatusSnapshot(int Socket) const;
    void scStatusSnapshot(int Socket, TWkSockStatRec& Rec) const { Rec = scStatusSnapshot(Socket); }
    bool scIsConnected(int Socket) const;
    // Idle time-out of one socket, milliseconds, 0 = none (the default of a new socket).
    void scSetIdleTimeout(int Socket, uint32_t Ms);
    uint32_t scGetIdleTimeout(int Socket) const;
    // Silence time-out of one socket (see TWkSockDefaults); a change restarts its clock.
    void scSetSilenceTimeout(int Socket, uint32_t Ms);
    uint32_t scGetSilenceTimeout(int Socket) const;
    // Line limit of one socket (see TWkSockDefaults), for the lines not yet received.
    void scSetLineLimit(int Socket, size_t Bytes);
    AnsiString GetLocalHost() const;

    // Tick of the socket timer, milliseconds (default 500).
    uint32_t GetTimerInterval() const;
    void SetTimerInterval(uint32_t Value);

    TWkDebugLog DebugLog;
    TWkEventLog EventLog;
    TWkSockDefaults SocketDefaults;

    TWkSockErrorEvent OnError;
    TWkSockStatusEvent OnStatus;
    TWkIdleTimeoutEvent OnIdleTimeout;
    TWkAddressReplyEvent OnAddressReply;
    TWkNameReplyEvent OnNameReply;
    TWkPortReplyEvent OnPortReply;
    TWkServiceReplyEvent OnServiceReply;
    TWkErrorReplyEvent OnErrorReply;

    // Callbacks of the socket layer. Public so that a line reader can be driven
    // directly (tests); normally only the socket layer calls them.
    virtual void DoReadLine(int Socket, const AnsiString& Line) {}
    virtual void DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection);
    virtual void DoError(int Socket, int ErrCode, const AnsiString& ErrStr);  // raises OnError
    virtual void DoIdleTimeout(int Socket, bool& Reset);                      // raises OnIdleTimeout

    struct TImpl;

protected:
    // Starts a non-blocking connect to "host", "host:port" or "[v6]:port";
    // raises EWkWinSockError for an empty host or a bad port. Returns the handle.
    int OpenClientSocket(const AnsiString& HostText, uint16_t DefaultPort);
    // The client's socket; the socket layer sets it back to -1 when that socket is freed.
    int FMainSocket = -1;

private:
    std::unique_ptr<TImpl> FImpl;
    friend struct TImpl;
};

// A single-connection client.
class TWkCustomClient : public TWkSockControl {
public:
    explicit TWkCustomClient(TObject* AOwner = nullptr) : TWkSockControl(AOwner) {}
    const char* ClassName() const override { return "TWkCustomClient"; }

    uint16_t DefaultPort = 0;

    // Closes a previous socket of the client (silently) and starts a new connect;
    // its end arrives as DoStatus(stConnect) or DoError. May raise EWkWinSockError.
    int ccConnectSocket(const AnsiString& Host);
    bool GetConnected() const;
    int GetSocketHandle() const override { return FMainSocket; }
    // Idle time-out of the connected socket, milliseconds, 0 = none.
    void SetIdleTimeout(uint32_t Ms);
    uint32_t GetSocketIdleTimeout() const;
    // Connect time-out of the next connects, milliseconds (default 30000, 0 = none).
    uint32_t GetConnectTimeout() const { return SocketDefaults.ConnectTimeout; }
    void SetConnectTimeout(uint32_t Ms) { SocketDefaults.ConnectTimeout = Ms; }

    void DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) override;
};
