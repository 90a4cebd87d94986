#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EventLoop.h"

namespace {
// Connects that are never accepted, enough to fill a backlog of 0.
constexpr int BacklogFillers = 3;
// Time for the kernel to queue the fillers before the port is used.
constexpr int SettleMs = 200;
}  // namespace

UnansweredPort::UnansweredPort() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(FListen, 0) != 0) return;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    for (int i = 0; i < BacklogFillers; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        FFillers.push_back(f);
    }
    Pump(SettleMs);
}

UnansweredPort::~UnansweredPort() {
    for (int f : FFillers) ::close(f);
    if (FListen >= 0) ::close(FListen);
}
