// The byte counters of a socket.
#pragma once

#include <cstdint>

// Byte counters of a socket. The first two count since the last scResetStats;
// a sent text counts once it has gone out whole.
struct TWkSockStatRec {
    uint32_t BytesReceived = 0;
    uint32_t BytesSent = 0;
    uint64_t TotalReceived = 0;
    uint64_t TotalSent = 0;
    uint32_t LinesReceived = 0;  // since the last reset
};
