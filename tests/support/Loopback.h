// Loopback peers that every protocol's tests need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A port on 127.0.0.1 whose connects are never answered: a listening socket
// with a full backlog that nobody accepts, so the SYNs of a new connect are dropped.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    std::string Host() const { return "127.0.0.1:" + std::to_string(Port); }
    uint16_t Port = 0;

private:
    int FListen = -1;
    std::vector<int> FFillers;
};
