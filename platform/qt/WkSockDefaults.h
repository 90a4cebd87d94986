// The settings a new socket of a component takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WkSockErrors.h"

// Settings applied to the lines of the component's sockets.
// Each new socket takes them when it is opened.
struct TWkSockDefaults {
    // Deliver lines without their CR LF (or LF); otherwise with the terminator received.
    bool StripLineTerminator = false;
    // Longest line delivered (terminator not counted); a longer one ends the
    // connection with WkErrLineTooLong. Per socket: scSetLineLimit.
    size_t MaxLineLength = WkMaxLineBuf;
    // A connect not completed within this many ms ends with WSAETIMEDOUT; 0 = never.
    uint32_t ConnectTimeout = 30000;
    // A connected socket that neither received a whole line nor sent a byte for this many
    // ms ends with WSAETIMEDOUT (bytes that complete no line do not count); 0 = never.
    // Per socket: scSetSilenceTimeout.
    uint32_t SilenceTimeout = 0;
};
