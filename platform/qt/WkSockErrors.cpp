/*
 * Turns the socket layer's error numbers into display texts and sends exceptions that escape
 * callbacks to one process-wide handler. WkSetApplicationExceptionHandler stores that handler.
 * WkHandleApplicationException passes each exception to it, or prints the exception's text to
 * stderr while no handler is set.
 */
#include "WkSockErrors.h"

#include <cstdio>
#include <utility>

// Numbers not listed here, 0 included, give "Unknown socket error" rather than failing.
AnsiString WkSocketErrorText(int ErrCode) {
    switch (ErrCode) {
    case WSAEACCES:
        return "Permission denied";
    case WSAEINVAL:
        return "Invalid argument";
    case WSAENOTSOCK:
        return "Socket operation on non-socket";
    case WSAEOPNOTSUPP:
        return "Operation not supported";
    case WSAEADDRINUSE:
        return "Address already in use";
    case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address";
    case WSAENETDOWN:
        return "Network is down";
    case WSAENETUNREACH:
        return "Network is unreachable";
    case WSAECONNRESET:
        return "Connection reset by peer";
    case WSAENOBUFS:
        return "No buffer space available";
    case WSAENOTCONN:
        return "Socket is not connected";
    case WSAETIMEDOUT:
        return "Connection timed out";
    case WSAECONNREFUSED:
        return "Connection refused";
    case WSAEHOSTUNREACH:
        return "No route to host";
    case WSAHOST_NOT_FOUND:
        return "Host not found";
    case WSATRY_AGAIN:
        return "Non-authoritative host not found";
    case WkErrLineTooLong:
        return "Received line too long, exceeds MaxLineBuf";
    case WkErrResponseTooLong:
        return "Received response too long, exceeds MaxResponseBuf";
    case WkErrBadReply:
        return "Received line is not a valid reply";
    default:
        return "Unknown socket error";
    }
}

namespace {
// The function-local static is built on its first call, so setting or reading the handler never
// meets an unconstructed object.
TWkExceptionHandler& AppExceptionHandler() {
    static TWkExceptionHandler handler;
    return handler;
}
}  // namespace

// An empty Handler fails the check in WkHandleApplicationException, which brings back the stderr
// default.
void WkSetApplicationExceptionHandler(TWkExceptionHandler Handler) { AppExceptionHandler() = std::move(Handler); }

void WkHandleApplicationException(std::exception_ptr E) {
    if (!E) return;
    auto& h = AppExceptionHandler();
    if (h) {
        try {
            h(E);
        } catch (...) {
            std::fprintf(stderr, "Exception in the application's exception handler\n");
        }
        return;
    }
    try {
        // Rethrowing is the only way to reach the stored exception: a std::exception gives its
        // what() text, anything else a fixed line.
        std::rethrow_exception(E);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception\n");
    }
}
