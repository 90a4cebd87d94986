// A component with sockets identified by handle, a hidden window, a timer and the logs.
#pragma once

#include <cstdint>
#include <memory>

#include "WkBaseComponent.h"
#include "WkConnRec.h"
#include "WkDebugLog.h"
#include "WkEventLog.h"
#include "WkSockDefaults.h"
#include "WkSockErrors.h"
#include "WkSockEvents.h"
#include "WkSockMessage.h"
#include "WkSockStatRec.h"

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
    // Handles the socket layer's own messages (WkMsgSockNotify, WM_TIMER); drops others.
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
    // Bytes queued on the socket that have not yet left for the network (what a close
    // would lose), and the bytes that have left since the connect. A socket that failed
    // keeps the count it had.
    uint64_t scBytesToWrite(int Socket) const;
    uint64_t scBytesWritten(int Socket) const;
    // Bytes written to the network that the peer has not acknowledged yet (the kernel's send
    // queue, Linux). False where the system does not tell. Watched, the count stays known
    // after the connection closed (as it was at the close), and each tick where it shrinks
    // counts as bytes leaving (the idle and silence clocks, a progress notice).
    bool scUnacked(int Socket, uint64_t& Bytes) const;
    void scWatchUnacked(int Socket, bool On);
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
    // Inside a line, each Bytes received also restart the silence clock, as a whole line does
    // (a long line that keeps arriving is not silence); 0, the default: only whole lines do.
    void scSetSilenceStep(int Socket, size_t Bytes);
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
