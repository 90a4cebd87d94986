// The socket layer's error numbers, the limits whose breach they name, its exceptions and
// where the exceptions of its callbacks go.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

#include "SysUtils.h"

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
constexpr int WkErrLineTooLong = 8001;
constexpr size_t WkMaxLineBuf = 1048576;
// A multi-line response past WkMaxResponseLines lines or WkMaxResponseBytes bytes (a POP3
// mailbox listing: past its bytes only).
constexpr int WkErrResponseTooLong = 8002;
constexpr size_t WkMaxResponseLines = 100000;
constexpr size_t WkMaxResponseBytes = 64u * 1024 * 1024;
// A reply line that is no reply of the protocol where one is due.
constexpr int WkErrBadReply = 8003;
// The longest line a message text may hold (its 32-bit size bound).
constexpr size_t WkMaxMessageLine = 0x7FFFFFFF - 2;

// The text of a Winsock error number ("Connection refused" for 10061, ...).
AnsiString WkSocketErrorText(int ErrCode);
// Reads a host text as a connect does: "host", "host:port", "[host]" or "[host]:port", blanks
// around it ignored; with two or more colons and no brackets the whole text is the host (an
// IPv6 address). Gives 0 and the host and port (DefaultPort when none is given), or the
// Winsock error a connect to it raises.
int ReadHostText(const AnsiString& Text, uint16_t DefaultPort, AnsiString& Host, uint16_t& Port);
// A server setting a connect can use: ReadHostText gives 0 for it.
bool IsHostText(const AnsiString& Text);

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
