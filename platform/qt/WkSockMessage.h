// One message of a component's hidden window, and the message numbers the socket layer uses.
#pragma once

#include <cstdint>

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
constexpr uint32_t WkMsgSockNotify = 0x8001;
