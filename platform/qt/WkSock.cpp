// Socket layer on QTcpSocket and the GUI thread's event loop.
//
// Received bytes are split into lines in readyRead and queued; the queue is
// drained by a posted notification that reaches the component's WndProc
// (WkMsgSockNotify). Because Qt does not re-emit readyRead while its slot runs,
// a handler that opens a modal dialog would otherwise starve the connection;
// with the queue, lines keep arriving inside nested loops.
//
// Delivery order is as if each line were its own posted message: whenever the
// component posts a message of its own while the queue is being drained, the
// drain stops and continues behind that message. Without such posts the drain
// runs for a short time slice, which keeps large transfers fast.
#include "WkSock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// Tick of the socket timer until SetTimerInterval says otherwise, ms.
constexpr uint32_t DefaultTimerInterval = 500;
// The notice queue moves its live part to the front once this many are spent.
constexpr size_t QueueCompactAt = 4096;
// "host:port": a port has at most this many digits (leading zeros included).
constexpr size_t MaxPortDigits = 5;

int QtErrorToWinsock(QAbstractSocket::SocketError e) {
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
        return WSAECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return WSAECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return WSAHOST_NOT_FOUND;
    case QAbstractSocket::SocketAccessError:
        return WSAEACCES;
    case QAbstractSocket::SocketResourceError:
        return WSAENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return WSAENETUNREACH;
    case QAbstractSocket::AddressInUseError:
        return WSAEADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return WSAEADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return WSAEOPNOTSUPP;
    case QAbstractSocket::TemporaryError:
        return WSATRY_AGAIN;
    default:
        return WSAENETDOWN;
    }
}

QEvent::Type MsgEventType() {
    static const QEvent::Type t = QEvent::Type(QEvent::registerEventType());
    return t;
}
QEvent::Type PumpEventType() {
    static const QEvent::Type t = QEvent::Type(QEvent::registerEventType());
    return t;
}

class TWkMsgEvent : public QEvent {
public:
    explicit TWkMsgEvent(const TMessage& m) : QEvent(MsgEventType()), Msg(m) {}
    TMessage Msg;
};

// Handles count up from here and wrap before they could turn negative.
constexpr int FirstSocketHandle = 1001;
constexpr int LastSocketHandle = 0x3FFFFFFF;

int NextSocketHandle() {
    static int next = FirstSocketHandle - 1;
    if (++next > LastSocketHandle) next = FirstSocketHandle;
    return next;
}

int64_t MonotonicMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

}  // namespace

namespace {
class TWkSockWindow;
}

struct TWkSockControl::TImpl {
    // Received bytes. Unlike a string it appends without clearing the room first.
    class InBuffer {
    public:
        const char* data() const { return P.get(); }
        size_t size() const { return N; }
        char back() const { return P[N - 1]; }
        // Room for `more` bytes at the end; Commit tells how many were filled.
        char* Reserve(size_t more) {
            if (N + more > Cap) {
                size_t cap = std::max(N + more, Cap + Cap / 2);
                std::unique_ptr<char[]> q(new char[cap]);
                if (N) std::memcpy(q.get(), P.get(), N);
                P = std::move(q);
                Cap = cap;
            }
            return P.get() + N;
        }
        void Commit(size_t filled) { N += filled; }
        void resize(size_t n) {  // shrinks only
            if (n < N) N = n;
        }
        void erase(size_t pos, size_t len) {
            if (pos + len < N) std::memmove(P.get() + pos, P.get() + pos + len, N - pos - len);
            N -= len;
        }
        // Room grown for one long line is given back once little of it is in use.
        void GiveBack(size_t Keep) {
            if (Cap <= Keep || N * 4 > Cap) return;
            const size_t cap = std::max(N, Keep);
            std::unique_ptr<char[]> q(new char[cap]);
            if (N) std::memcpy(q.get(), P.get(), N);
            P = std::move(q);
            Cap = cap;
        }

    private:
        std::unique_ptr<char[]> P;
        size_t N = 0, Cap = 0;
    };
    // A queued notice. A line is a range of its socket's input buffer.
    struct Item {
        enum Kind : uint8_t { Line, Connected, Disconnected, Error };
        Kind kind;
        int Socket;
        int Code;          // error: its number (the text is WkSocketErrorText's)
        uint64_t Off = 0;  // line: absolute offset in the socket's input
        size_t Len = 0;    // line: bytes delivered (terminator stripped or not)
        uint64_t End = 0;  // line: absolute end, terminator included
    };
    struct Sock {
        int Handle = -1;
        QTcpSocket* Q = nullptr;
        TWkConnRec Conn;
        bool Connected = false;  // as told to the component
        bool QtClosed = false;   // the close is queued
        // Received bytes from InBase on: queued lines and the line being received.
        InBuffer In;
        uint64_t InBase = 0;
        uint64_t LineStart = 0;  // absolute start of the line being received
        uint64_t Consumed = 0;   // absolute end of the last line delivered
        bool Skipping = false;   // inside a line that was too long
        bool LongLineReported = false;
        bool Failed = false;  // an error ended the connection: nothing more is reported
        bool QtConnected = false;
        bool ReadPaused = false;  // too many received bytes wait for delivery
        size_t LineLimit = WkMaxLineBuf;
        int64_t ConnectDeadline = 0;  // 0: none
        uint32_t SilenceTimeout = 0;
        int64_t LastMove = 0;  // last whole line received, or bytes sent
        // With a step, each SilenceStep bytes received inside a line also count as movement;
        // MovedAt: the absolute offset in the input where the clock was last moved by it.
        size_t SilenceStep = 0;
        uint64_t MovedAt = 0;
        TWkSockStatRec Stats;
        uint64_t LastTickBytes = 0;
        std::deque<uint64_t> PendingWrites;
        uint64_t WrittenAcc = 0;
        // Bytes handed to the socket and bytes that left it for the network, since the connect.
        uint64_t QueuedBytes = 0;
        uint64_t WrittenBytes = 0;
        bool PeerClosed = false;  // what is written after the peer's close reaches nobody
        // While watched, a second descriptor of the connection keeps the kernel's count of
        // bytes the peer has not acknowledged readable until the close notice has taken it.
        struct OwnedFd {
            int Fd = -1;
            OwnedFd() = default;
            OwnedFd(const OwnedFd&) = delete;
            OwnedFd& operator=(const OwnedFd&) = delete;
            ~OwnedFd() { Reset(); }
            void Reset() {
                if (Fd >= 0) ::close(Fd);
                Fd = -1;
            }
        } UnackedFd;
        int64_t Unacked = -1;  // the last count read (-1: none)
        uint32_t IdleTimeout = 0;
        int64_t LastActivity = 0;
        bool LastWasChallenge = false;
    };

    explicit TImpl(TWkSockControl* owner);
    ~TImpl();

    TWkSockControl* Owner;
    TWkSockWindow* W = nullptr;
    QTimer* Timer = nullptr;
    uint32_t TimerInterval = DefaultTimerInterval;
    std::map<int, std::unique_ptr<Sock>> Socks;
    // First in, first out, in one block: no allocation per notice.
    struct ItemQueue {
        std::vector<Item> V;
        size_t Head = 0;
        bool empty() const { return Head == V.size(); }
        size_t size() const { return V.size() - Head; }
        Item& front() { return V[Head]; }
        void push_back(Item&& it) { V.push_back(std::move(it)); }
        void pop_front() {
            if (++Head == V.size()) {
                V.clear();
                Head = 0;
            } else if (Head >= QueueCompactAt && Head * 2 >= V.size()) {
                V.erase(V.begin(), V.begin() + std::ptrdiff_t(Head));
                Head = 0;
            }
        }
        void RemoveSocket(int h) {
            V.erase(std::remove_if(V.begin() + std::ptrdiff_t(Head), V.end(),
                                   [h](const Item& it) { return it.Socket == h; }),
                    V.end());
            if (empty()) {
                V.clear();
                Head = 0;
            }
        }
    } Queue;
    bool PumpPending = false;
    uint64_t PostCount = 0;
    int DispatchDepth = 0;
    std::shared_ptr<bool> Alive = std::make_shared<bool>(true);
    // One line buffer per nesting level of the drain, reused line after line.
    std::vector<std::unique_ptr<AnsiString>> LineBufs;
    int PumpDepth = 0;

    Sock* Find(int h) const {
        auto it = Socks.find(h);
        return it == Socks.end() ? nullptr : it->second.get();
    }

    void Post(const TMessage& m);
    void PostPump();
    void PostUserMessage(const TMessage& m);
    void Dispatch(TMessage& m);
    void HandleCallbackException(std::exception_ptr e, bool fromDoError, int socket);
    void Enqueue(Item&& it);
    void RunPump();
    void Deliver(Item& it);
    void Tick();
    void UpdateTimer();
    // Reads the kernel's count of bytes sent and not acknowledged; false where it cannot.
    static bool ReadUnacked(int Fd, uint64_t& Bytes);
    // The watched count is read a last time and its descriptor let go.
    void EndUnackedWatch(Sock* s);

    int Open(const AnsiString& hostText, uint16_t defaultPort);
    void Close(int h);
    void OnReadyRead(int h, bool all = false);
    void Fail(int h, int code, bool dropQueued);
    void OnBytesWritten(int h, qint64 n);
    void OnDisconnected(int h);
    void OnSocketError(int h, QAbstractSocket::SocketError e);
    void Scan(Sock* s, size_t from);
    void EnqueueLine(Sock* s, uint64_t off, size_t len, uint64_t end);
    // An over-long line is dropped; only the first of a connection is reported.
    void ReportLongLine(Sock* s) {
        if (s->LongLineReported || s->Failed) return;
        s->LongLineReported = true;
        Enqueue(Item{Item::Error, s->Handle, WkErrLineTooLong});
    }
    // What Qt may buffer for one socket before the pump reads it.
    static constexpr qint64 QtReadBuffer = 1 << 20;
    // Received bytes not yet delivered as lines; past this the socket is not read.
    static constexpr uint64_t MaxUndelivered = 8u << 20;
    // Delivered bytes are dropped from the front of the buffer only past this.
    static constexpr uint64_t DeliveredDropAt = 64u << 10;
    // Buffers larger than this after a long line are given back.
    static constexpr size_t KeptBuffer = 4u << 20;
    void FillConn(Sock* s);
};

namespace {
class TWkSockWindow : public QObject {
public:
    explicit TWkSockWindow(TWkSockControl::TImpl* impl) : Impl(impl) {}
    TWkSockControl::TImpl* Impl;

    bool event(QEvent* e) override {
        if (e->type() == MsgEventType()) {
            if (Impl) {
                TMessage m = static_cast<TWkMsgEvent*>(e)->Msg;
                Impl->Dispatch(m);
            }
            return true;
        }
        if (e->type() == PumpEventType()) {
            if (Impl) {
                Impl->PumpPending = false;
                TMessage m;
                m.Msg = WkMsgSockNotify;
                Impl->Dispatch(m);
            }
            return true;
        }
        return QObject::event(e);
    }
};
}  // namespace

TWkSockControl::TImpl::TImpl(TWkSockControl* owner) : Owner(owner) {
    W = new TWkSockWindow(this);
    Timer = new QTimer(W);
    Timer->setTimerType(Qt::CoarseTimer);
    QObject::connect(Timer, &QTimer::timeout, W, [this] {
        TMessage m;
        m.Msg = WM_TIMER;
        m.WParam = 1;
        Dispatch(m);
    });
}

TWkSockControl::TImpl::~TImpl() {
    *Alive = false;
    Timer->stop();
    for (auto& kv : Socks) {
        QTcpSocket* q = kv.second->Q;
        QObject::disconnect(q, nullptr, W, nullptr);
        q->abort();
    }
    Socks.clear();
    W->Impl = nullptr;
    if (DispatchDepth > 0)
        W->deleteLater();  // we are inside one of its events
    else
        delete W;
}

void TWkSockControl::TImpl::Post(const TMessage& m) { QCoreApplication::postEvent(W, new TWkMsgEvent(m)); }

void TWkSockControl::TImpl::PostPump() {
    PumpPending = true;
    QCoreApplication::postEvent(W, new QEvent(PumpEventType()));
}

void TWkSockControl::TImpl::PostUserMessage(const TMessage& m) {
    ++PostCount;
    if (PumpPending) {
        // Keep the queued lines behind this message.
        QCoreApplication::removePostedEvents(W, PumpEventType());
        Post(m);
        PostPump();
    } else {
        Post(m);
    }
}

void TWkSockControl::TImpl::Dispatch(TMessage& m) {
    auto alive = Alive;
    ++DispatchDepth;
    try {
        Owner->WndProc(m);
    } catch (...) {
        if (*alive)
            HandleCallbackException(std::current_exception(), false, Owner->GetSocketHandle());
        else
            WkHandleApplicationException(std::current_exception());
    }
    if (*alive) --DispatchDepth;
}

// Only the socket layer's own exceptions (a Winsock failure, a socket that is
// gone) go to DoError and so to OnError: they are connection errors. Any other,
// the mail components' guards and message errors included, goes to the
// application's exception display, and the component stays where it was.
void TWkSockControl::TImpl::HandleCallbackException(std::exception_ptr e, bool fromDoError, int socket) {
    int code = 0;
    AnsiString text;
    try {
        std::rethrow_exception(e);
    } catch (const EWkWinSockError& x) {
        code = x.ErrCode;
        text = x.Message;
    } catch (const EWkNoSocketError& x) {
        code = WSAENOTSOCK;
        text = x.Message;
    } catch (...) {
        WkHandleApplicationException(e);
        return;
    }
    if (fromDoError) {
        WkHandleApplicationException(e);
        return;
    }
    try {
        Owner->DoError(socket, code, text);
    } catch (...) {
        WkHandleApplicationException(std::current_exception());
    }
}

void TWkSockControl::TImpl::Enqueue(Item&& it) {
    Queue.push_back(std::move(it));
    if (!PumpPending) PostPump();
}

void TWkSockControl::TImpl::RunPump() {
    auto alive = Alive;
    if (int(LineBufs.size()) <= PumpDepth) LineBufs.push_back(std::make_unique<AnsiString>());
    ++PumpDepth;
    QElapsedTimer slice;
    slice.start();
    unsigned count = 0;
    while (!Queue.empty()) {
        // A pending pump lets the rest flow inside a nested loop of this item's handler.
        if (!PumpPending && Queue.size() > 1) PostPump();
        Item it = std::move(Queue.front());
        Queue.pop_front();
        uint64_t posts = PostCount;
        Deliver(it);
        if (!*alive) return;
        if (PostCount != posts) break;  // continue behind the posted message
        if ((++count & 63) == 0 && slice.elapsed() >= 10) break;
    }
    --PumpDepth;
    if (!Queue.empty() && !PumpPending) PostPump();
}

void TWkSockControl::TImpl::Deliver(Item& it) {
    auto alive = Alive;
    Sock* s = Find(it.Socket);
    switch (it.kind) {
    case Item::Line: {
        if (!s) return;
        AnsiString& line = *LineBufs[size_t(PumpDepth - 1)];
        line.assign(s->In.data() + (it.Off - s->InBase), it.Len);
        s->Consumed = it.End;
        // Drop delivered bytes once they are the larger part of the buffer,
        // so the moves stay linear in the bytes received.
        uint64_t done = s->Consumed - s->InBase;
        if (done > DeliveredDropAt && done * 2 > s->In.size()) {
            s->In.erase(0, size_t(done));
            s->InBase = s->Consumed;
            s->In.GiveBack(KeptBuffer);
        }
        if (s->ReadPaused && s->LineStart - s->Consumed <= MaxUndelivered / 2) {
            OnReadyRead(it.Socket);
            s = Find(it.Socket);
            if (!s) return;
        }
        if (Owner->EventLog.GetEnabled()) {
            // SMTP's "334 ..." and the POP3/SASL continuation "+ ...".
            s->LastWasChallenge = line.compare(0, 3, "334") == 0 || line.compare(0, 2, "+ ") == 0;
            Owner->EventLog.AddReceived(it.Socket, line);
        }
        try {
            Owner->DoReadLine(it.Socket, line);
        } catch (...) {
            if (*alive) HandleCallbackException(std::current_exception(), false, it.Socket);
        }
        if (*alive && line.capacity() > KeptBuffer) AnsiString().swap(line);
        return;
    }
    case Item::Connected: {
        if (!s) return;
        s->Connected = true;
        s->LastActivity = MonotonicMs();
        FillConn(s);
        UpdateTimer();
        Owner->EventLog.AddEvent(it.Socket, "Connected to " + s->Conn.Host + ":" + IntToStr(s->Conn.Port));
        TWkConnRec conn = s->Conn;
        try {
            Owner->DoStatus(it.Socket, stConnect, conn);
        } catch (...) {
            if (*alive) HandleCallbackException(std::current_exception(), false, it.Socket);
        }
        return;
    }
    case Item::Disconnected: {
        if (!s) return;
        s->Connected = false;
        Owner->EventLog.AddEvent(it.Socket, "Disconnected");
        TWkConnRec conn = s->Conn;
        try {
            Owner->DoStatus(it.Socket, stDisconnect, conn);
        } catch (...) {
            if (*alive) HandleCallbackException(std::current_exception(), false, it.Socket);
        }
        if (!*alive) return;
        Close(it.Socket);  // frees it unless a handler did already
        return;
    }
    case Item::Error: {
        if (!s) return;
        const AnsiString text = WkSocketErrorText(it.Code);
        Owner->EventLog.AddEvent(it.Socket, "Error " + IntToStr(it.Code) + ": " + text);
        try {
            Owner->DoError(it.Socket, it.Code, text);
        } catch (...) {
            if (*alive) HandleCallbackException(std::current_exception(), true, it.Socket);
        }
        return;
    }
    }
}

void TWkSockControl::TImpl::Tick() {
    auto alive = Alive;
    std::vector<int> handles;
    for (auto& kv : Socks) handles.push_back(kv.first);
    for (int h : handles) {
        Sock* s = Find(h);
        if (!s || s->Failed) continue;
        const int64_t now = MonotonicMs();
        if (!s->QtConnected) {
            if (s->ConnectDeadline > 0 && now >= s->ConnectDeadline) Fail(h, WSAETIMEDOUT, true);
            continue;
        }
        // The kernel's queue draining is bytes leaving too: for the clocks and for the owner.
        bool drained = false;
        uint64_t unacked = 0;
        if (s->UnackedFd.Fd >= 0 && ReadUnacked(s->UnackedFd.Fd, unacked)) {
            if (s->Unacked >= 0 && unacked < uint64_t(s->Unacked)) {
                s->LastActivity = now;
                s->LastMove = now;
                drained = true;
            }
            s->Unacked = int64_t(unacked);
        }
        if (s->Connected && s->SilenceTimeout > 0 && now - s->LastMove >= int64_t(s->SilenceTimeout)) {
            Fail(h, WSAETIMEDOUT, false);
            continue;
        }
        if (!s->Connected) continue;
        uint64_t total = s->Stats.TotalReceived + s->Stats.TotalSent;
        if (total != s->LastTickBytes || drained) {
            s->LastTickBytes = total;
            TWkConnRec conn = s->Conn;
            try {
                Owner->DoStatus(h, stProgress, conn);
            } catch (...) {
                if (*alive) HandleCallbackException(std::current_exception(), false, h);
            }
            if (!*alive) return;
            s = Find(h);
            if (!s || !s->Connected) continue;
        }
        if (s->IdleTimeout > 0 && MonotonicMs() - s->LastActivity >= int64_t(s->IdleTimeout)) {
            bool reset = false;
            try {
                Owner->DoIdleTimeout(h, reset);
            } catch (...) {
                if (*alive) HandleCallbackException(std::current_exception(), false, h);
            }
            if (!*alive) return;
            s = Find(h);
            if (s && reset) s->LastActivity = MonotonicMs();
        }
    }
}

bool TWkSockControl::TImpl::ReadUnacked(int Fd, uint64_t& Bytes) {
#ifdef SIOCOUTQ
    int n = 0;
    if (Fd < 0 || ::ioctl(Fd, SIOCOUTQ, &n) != 0 || n < 0) return false;
    Bytes = uint64_t(n);
    return true;
#else
    (void)Fd;
    (void)Bytes;
    return false;
#endif
}

void TWkSockControl::TImpl::EndUnackedWatch(Sock* s) {
    if (s->UnackedFd.Fd < 0) return;
    uint64_t n = 0;
    // After a reset the kernel still counts what the peer never acknowledged.
    s->Unacked = ReadUnacked(s->UnackedFd.Fd, n) ? int64_t(n) : -1;
    s->UnackedFd.Reset();
}

void TWkSockControl::TImpl::UpdateTimer() {
    bool any = false;
    for (auto& kv : Socks) {
        const Sock& s = *kv.second;
        if (s.Connected || (!s.QtConnected && !s.Failed && s.ConnectDeadline > 0)) any = true;
    }
    if (any && TimerInterval > 0) {
        int ms = TimerInterval > 0x7FFFFFFFu ? 0x7FFFFFFF : int(TimerInterval);
        if (!Timer->isActive() || Timer->interval() != ms) Timer->start(ms);
    } else {
        Timer->stop();
    }
}

int ReadHostText(const AnsiString& Text, uint16_t DefaultPort, AnsiString& Host, uint16_t& Port) {
    const AnsiString text = Trim(Text);
    AnsiString host = text;
    AnsiString portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == AnsiString::npos) return WSAHOST_NOT_FOUND;
        host = text.substr(1, close - 1);
        AnsiString rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return WSAEINVAL;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        if (colon != AnsiString::npos && text.find(':', colon + 1) == AnsiString::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        }
    }
    if (host.empty()) return WSAHOST_NOT_FOUND;
    uint16_t port = DefaultPort;
    if (!portText.empty() || text.size() != host.size()) {
        int64_t p = 0;
        if (portText.size() > MaxPortDigits || !ReadDecimal(portText, 1, UINT16_MAX, p)) return WSAEINVAL;
        port = uint16_t(p);
    }
    if (port == 0) return WSAEINVAL;
    Host = host;
    Port = port;
    return 0;
}

bool IsHostText(const AnsiString& Text) {
    AnsiString host;
    uint16_t port = 0;
    return ReadHostText(Text, 1, host, port) == 0;
}

int TWkSockControl::TImpl::Open(const AnsiString& hostText, uint16_t defaultPort) {
    AnsiString host;
    uint16_t port = 0;
    if (int err = ReadHostText(hostText, defaultPort, host, port)) throw EWkWinSockError(err, WkSocketErrorText(err));

    auto sock = std::make_unique<Sock>();
    Sock* s = sock.get();
    s->Handle = NextSocketHandle();
    s->Q = new QTcpSocket(W);
    s->Conn.Socket = s->Handle;
    s->Conn.Host = host;
    s->Conn.Port = port;
    s->LastActivity = MonotonicMs();
    s->LastMove = s->LastActivity;
    s->LineLimit = Owner->SocketDefaults.MaxLineLength;
    s->SilenceTimeout = Owner->SocketDefaults.SilenceTimeout;
    if (Owner->SocketDefaults.ConnectTimeout > 0)
        s->ConnectDeadline = s->LastActivity + int64_t(Owner->SocketDefaults.ConnectTimeout);
    const int h = s->Handle;
    Socks[h] = std::move(sock);

    QTcpSocket* q = s->Q;
    // Qt's own buffer stays small, so a peer faster than the delivery is held back
    // by TCP instead of filling memory (see OnReadyRead).
    q->setReadBufferSize(QtReadBuffer);
    QObject::connect(q, &QTcpSocket::connected, W, [this, h] {
        Sock* s = Find(h);
        if (!s) return;
        s->QtConnected = true;
        s->LastMove = MonotonicMs();
        s->Q->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Enqueue(Item{Item::Connected, h, 0});
    });
    QObject::connect(q, &QTcpSocket::readyRead, W, [this, h] { OnReadyRead(h); });
    QObject::connect(q, &QTcpSocket::bytesWritten, W, [this, h](qint64 n) { OnBytesWritten(h, n); });
    QObject::connect(q, &QTcpSocket::disconnected, W, [this, h] { OnDisconnected(h); });
    QObject::connect(q, &QTcpSocket::errorOccurred, W,
                     [this, h](QAbstractSocket::SocketError e) { OnSocketError(h, e); });
    Owner->EventLog.AddEvent(h, "Connecting to " + host + ":" + IntToStr(port));
    q->connectToHost(QString::fromLatin1(host.data(), int(host.size())), port);
    UpdateTimer();
    return h;
}

void TWkSockControl::TImpl::Close(int h) {
    auto it = Socks.find(h);
    if (it == Socks.end()) return;
    QTcpSocket* q = it->second->Q;
    QObject::disconnect(q, nullptr, W, nullptr);
    it->second->UnackedFd.Reset();
    q->abort();
    q->deleteLater();
    Socks.erase(it);
    Queue.RemoveSocket(h);
    if (Owner->FMainSocket == h) Owner->FMainSocket = -1;
    UpdateTimer();
}

void TWkSockControl::TImpl::OnReadyRead(int h, bool all) {
    Sock* s = Find(h);
    if (!s || s->Failed) return;
    for (;;) {
        // Reading waits while many received lines wait for delivery; the
        // delivery resumes it (Deliver).
        if (!all && s->LineStart - s->Consumed > MaxUndelivered) {
            s->ReadPaused = true;
            break;
        }
        s->ReadPaused = false;
        qint64 avail = s->Q->bytesAvailable();
        if (avail <= 0) break;
        // Delivered bytes go first while that moves little (at most the line
        // being received when the queue has been drained).
        uint64_t done = s->Consumed - s->InBase;
        if (done > 0 && done * 2 >= s->In.size()) {
            s->In.erase(0, size_t(done));
            s->InBase = s->Consumed;
        }
        size_t old = s->In.size();
        qint64 got = s->Q->read(s->In.Reserve(size_t(avail)), avail);
        if (got <= 0) break;
        s->In.Commit(size_t(got));
        s->Stats.BytesReceived += uint32_t(got);
        s->Stats.TotalReceived += uint64_t(got);
        s->LastActivity = MonotonicMs();
        Scan(s, old);
        if (s->Failed) break;
    }
}

void TWkSockControl::TImpl::EnqueueLine(Sock* s, uint64_t off, size_t len, uint64_t end) {
    ++s->Stats.LinesReceived;
    Item it{Item::Line, s->Handle, 0};
    it.Off = off;
    it.Len = len;
    it.End = end;
    Enqueue(std::move(it));
}

// Finds the lines completed by the bytes appended at `from` (relative to In).
void TWkSockControl::TImpl::Scan(Sock* s, size_t from) {
    if (s->Skipping) {
        // The rest of an over-long line is dropped up to its LF.
        const char* nl = static_cast<const char*>(std::memchr(s->In.data() + from, '\n', s->In.size() - from));
        if (!nl) {
            s->In.resize(from);
            return;
        }
        s->In.erase(from, size_t(nl - s->In.data()) - from + 1);
        s->Skipping = false;
        s->LineStart = s->InBase + from;
        s->MovedAt = s->LineStart;
    }
    const bool strip = Owner->SocketDefaults.StripLineTerminator;
    size_t pos = from;
    for (;;) {
        const char* base = s->In.data();
        const size_t n = s->In.size();
        const size_t start = size_t(s->LineStart - s->InBase);
        const char* nl = pos < n ? static_cast<const char*>(std::memchr(base + pos, '\n', n - pos)) : nullptr;
        if (!nl) {
            // A long line that keeps arriving (a mail text without line breaks) is no silence.
            const uint64_t received = s->InBase + n;
            if (s->SilenceStep > 0 && received > s->MovedAt && received - s->MovedAt >= s->SilenceStep) {
                s->LastMove = s->LastActivity;
                s->MovedAt = received;
            }
            if (n - start > s->LineLimit + 1) {
                s->In.resize(start);
                s->Skipping = true;
                ReportLongLine(s);
            }
            return;
        }
        const size_t end = size_t(nl - base) + 1;
        size_t content = end - 1 - start;
        if (content > 0 && base[end - 2] == '\r') --content;
        if (content > s->LineLimit)
            ReportLongLine(s);
        else
            EnqueueLine(s, s->LineStart, strip ? content : end - start, s->InBase + end);
        // Silence counts from the last whole line: a byte now and then keeps nothing alive.
        s->LastMove = s->LastActivity;
        s->LineStart = s->InBase + end;
        s->MovedAt = s->LineStart;
        pos = end;
    }
}

void TWkSockControl::TImpl::OnBytesWritten(int h, qint64 n) {
    Sock* s = Find(h);
    if (!s || n <= 0) return;
    // The idle and silence clocks count from bytes that left, not from bytes queued.
    s->LastActivity = MonotonicMs();
    s->LastMove = s->LastActivity;
    if (!s->PeerClosed) s->WrittenBytes += uint64_t(n);
    s->WrittenAcc += uint64_t(n);
    while (!s->PendingWrites.empty() && s->WrittenAcc >= s->PendingWrites.front()) {
        uint64_t sz = s->PendingWrites.front();
        s->PendingWrites.pop_front();
        s->WrittenAcc -= sz;
        s->Stats.BytesSent += uint32_t(sz);
        s->Stats.TotalSent += sz;
    }
}

void TWkSockControl::TImpl::OnDisconnected(int h) {
    Sock* s = Find(h);
    if (!s || s->QtClosed || s->Failed) return;
    s->PeerClosed = true;
    EndUnackedWatch(s);
    OnReadyRead(h, true);
    s = Find(h);
    if (!s) return;
    s->QtClosed = true;
    // Bytes without a line end never make a line: the connection broke inside it.
    size_t start = size_t(s->LineStart - s->InBase);
    if (s->In.size() > start || s->Skipping) {
        s->In.resize(start);
        s->Skipping = false;
        s->Failed = true;
        if (!s->LongLineReported) Enqueue(Item{Item::Error, h, WSAECONNRESET});
    }
    Enqueue(Item{Item::Disconnected, h, 0});
}

void TWkSockControl::TImpl::OnSocketError(int h, QAbstractSocket::SocketError e) {
    Sock* s = Find(h);
    if (!s || s->Failed) return;
    EndUnackedWatch(s);
    if (e == QAbstractSocket::RemoteHostClosedError) {
        s->PeerClosed = true;
        // An orderly close or a reset: the close notice follows (disconnected()).
        if (s->Q->state() == QAbstractSocket::UnconnectedState) OnDisconnected(h);
        return;
    }
    int code = QtErrorToWinsock(e);
    if (e == QAbstractSocket::NetworkError) {
        // Qt folds several failures into NetworkError; its (untranslated) text tells them apart.
        const QString why = s->Q->errorString();
        if (why.contains(QLatin1String("timed out"), Qt::CaseInsensitive))
            code = WSAETIMEDOUT;
        else if (why.contains(QLatin1String("Host unreachable"), Qt::CaseInsensitive))
            code = WSAEHOSTUNREACH;
    }
    s->Failed = true;
    Enqueue(Item{Item::Error, h, code});
    // A failure of a connected socket also closes it; Qt then emits disconnected().
}

// The connection ends here: nothing more goes out or comes in; its error, and
// its close when it had connected, follow from the message loop.
void TWkSockControl::TImpl::Fail(int h, int code, bool dropQueued) {
    Sock* s = Find(h);
    if (!s || s->Failed) return;
    s->Failed = true;
    const bool wasConnected = s->QtConnected && !s->QtClosed;
    QObject::disconnect(s->Q, nullptr, W, nullptr);
    EndUnackedWatch(s);
    s->Q->abort();
    s->QtClosed = true;
    s->Connected = false;
    s->Skipping = false;
    if (dropQueued) Queue.RemoveSocket(h);
    Enqueue(Item{Item::Error, h, code});
    if (wasConnected) Enqueue(Item{Item::Disconnected, h, 0});
    UpdateTimer();
}

void TWkSockControl::TImpl::FillConn(Sock* s) {
    s->Conn.RemoteAddress = s->Q->peerAddress().toString().toStdString();
    s->Conn.LocalAddress = s->Q->localAddress().toString().toStdString();
    s->Conn.LocalPort = s->Q->localPort();
}

TWkSockControl::TWkSockControl(TObject* AOwner) : TWkBaseComponent(AOwner), FImpl(new TImpl(this)) {}

TWkSockControl::~TWkSockControl() { FImpl.reset(); }

void TWkSockControl::PostMessage(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
    TMessage m;
    m.Msg = Msg;
    m.WParam = WParam;
    m.LParam = LParam;
    FImpl->PostUserMessage(m);
}

intptr_t TWkSockControl::Perform(uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
    TMessage m;
    m.Msg = Msg;
    m.WParam = WParam;
    m.LParam = LParam;
    WndProc(m);
    return m.Result;
}

void TWkSockControl::WndProc(TMessage& Message) {
    switch (Message.Msg) {
    case WkMsgSockNotify:
        FImpl->RunPump();
        break;
    case WM_TIMER:
        FImpl->Tick();
        break;
    case WM_QUERYENDSESSION:
        Message.Result = 1;
        break;
    default:
        Message.Result = 0;
        break;
    }
}

AnsiString TWkSockControl::GetLogString(int Socket, int Kind, int Value, int Extra) const {
    return "[" + AnsiString(ClassName()) + "] entry " + IntToStr(Kind) + " = " + IntToStr(Value) + "\r\n";
}

void TWkSockControl::ccCloseSocket(int Socket) {
    if (!FImpl->Find(Socket)) return;
    EventLog.AddEvent(Socket, "Closed");
    FImpl->Close(Socket);
}

void TWkSockControl::ccAbortSocket(int Socket, int ErrCode) {
    if (!FImpl->Find(Socket)) return;
    EventLog.AddEvent(Socket, "Aborted");
    FImpl->Fail(Socket, ErrCode, true);
}

void TWkSockControl::scPutString(int Socket, const AnsiString& Text) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (!s) throw EWkNoSocketError("Socket not assigned");
    if (s->Failed) return;  // its error is on its way
    if (EventLog.GetEnabled()) {
        size_t start = 0;
        while (start < Text.size()) {
            size_t nl = Text.find('\n', start);
            size_t stop = nl == AnsiString::npos ? Text.size() : nl + 1;
            EventLog.AddSent(Socket, Text.substr(start, stop - start), s->LastWasChallenge);
            start = stop;
        }
    }
    if (Text.empty() || s->QtClosed) return;
    QAbstractSocket::SocketState st = s->Q->state();
    if (st != QAbstractSocket::ConnectedState && st != QAbstractSocket::ConnectingState &&
        st != QAbstractSocket::HostLookupState)
        return;  // closing or failed: the notice of it is on its way
    qint64 w = s->Q->write(Text.data(), qint64(Text.size()));
    if (w > 0) {
        s->PendingWrites.push_back(uint64_t(w));
        s->QueuedBytes += uint64_t(w);
    }
}

uint64_t TWkSockControl::scBytesToWrite(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    return s ? s->QueuedBytes - s->WrittenBytes : 0;
}

uint64_t TWkSockControl::scBytesWritten(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    return s ? s->WrittenBytes : 0;
}

void TWkSockControl::scWatchUnacked(int Socket, bool On) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (!s) return;
    if (!On) {
        s->UnackedFd.Reset();
        s->Unacked = -1;
        return;
    }
    if (s->UnackedFd.Fd >= 0 || s->Failed || s->QtClosed) return;
    const qintptr fd = s->Q->socketDescriptor();
    if (fd >= 0) s->UnackedFd.Fd = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
    s->Unacked = -1;
}

bool TWkSockControl::scUnacked(int Socket, uint64_t& Bytes) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (!s) return false;
    if (s->UnackedFd.Fd >= 0) return TImpl::ReadUnacked(s->UnackedFd.Fd, Bytes);
    if (!s->QtClosed && TImpl::ReadUnacked(int(s->Q->socketDescriptor()), Bytes)) return true;
    // Closed: the count its close notice took, when it was watched.
    if (s->Unacked < 0) return false;
    Bytes = uint64_t(s->Unacked);
    return true;
}

uint64_t TWkSockControl::scReceivedPending(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (!s || s->Failed) return 0;
    uint64_t n = s->InBase + s->In.size() - s->Consumed;
    if (!s->QtClosed && s->Q->bytesAvailable() > 0) n += uint64_t(s->Q->bytesAvailable());
    return n;
}

void TWkSockControl::scResetStats(int Socket) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (!s) return;
    s->Stats.BytesReceived = 0;
    s->Stats.BytesSent = 0;
    s->Stats.LinesReceived = 0;
}

TWkSockStatRec TWkSockControl::scStatusSnapshot(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    return s ? s->Stats : TWkSockStatRec();
}

void TWkSockControl::scSetIdleTimeout(int Socket, uint32_t Ms) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (s) s->IdleTimeout = Ms;
}

uint32_t TWkSockControl::scGetIdleTimeout(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    return s ? s->IdleTimeout : 0;
}

void TWkSockControl::scSetSilenceTimeout(int Socket, uint32_t Ms) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (!s || s->SilenceTimeout == Ms) return;
    s->SilenceTimeout = Ms;
    s->LastMove = MonotonicMs();
}

uint32_t TWkSockControl::scGetSilenceTimeout(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    return s ? s->SilenceTimeout : 0;
}

void TWkSockControl::scSetSilenceStep(int Socket, size_t Bytes) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (s) s->SilenceStep = Bytes;
}

void TWkSockControl::scSetLineLimit(int Socket, size_t Bytes) {
    TImpl::Sock* s = FImpl->Find(Socket);
    if (s) s->LineLimit = std::max<size_t>(Bytes, 1);
}

bool TWkSockControl::scIsConnected(int Socket) const {
    TImpl::Sock* s = FImpl->Find(Socket);
    return s && s->Connected;
}

AnsiString TWkSockControl::GetLocalHost() const { return QHostInfo::localHostName().toStdString(); }

uint32_t TWkSockControl::GetTimerInterval() const { return FImpl->TimerInterval; }

void TWkSockControl::SetTimerInterval(uint32_t Value) {
    FImpl->TimerInterval = Value;
    FImpl->UpdateTimer();
}

void TWkSockControl::DoStatus(int Socket, TWkStatusType Status, const TWkConnRec& Connection) {
    if (OnStatus) OnStatus(this, Socket, Status, Connection);
}

void TWkSockControl::DoError(int Socket, int ErrCode, const AnsiString& ErrStr) {
    if (OnError) OnError(this, Socket, ErrCode, ErrStr);
}

void TWkSockControl::DoIdleTimeout(int Socket, bool& Reset) {
    if (OnIdleTimeout) OnIdleTimeout(this, Socket, Reset);
}

int TWkSockControl::OpenClientSocket(const AnsiString& HostText, uint16_t DefaultPort) {
    return FImpl->Open(HostText, DefaultPort);
}
