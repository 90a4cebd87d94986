// A status notice of a socket and the connection it is about.
#pragma once

#include <cstdint>

#include "SysUtils.h"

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
