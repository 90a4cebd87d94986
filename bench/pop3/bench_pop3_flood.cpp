// Memory of the POP3 client against a server that floods it: the reply to
// UIDL is a listing that never ends, sent as fast as a separate process on
// 127.0.0.1 can write. The client must end the check at its response bound
// with its peak resident memory well under 300 MB.
//
//   bench_pop3_flood            (both cases: short lines, then 1 MiB lines)
//
// Each case runs in a fresh process (re-executing itself), so each peak RSS is
// that case's own.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "WkPop3.h"

namespace {

// The flooding server: one connection, POP3 log-on, then the endless listing
// until the client goes away (or 8 GiB, or 120 s, whichever comes first).
void Serve(int listenFd, size_t lineLength) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) _exit(1);
    auto put = [&](const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); };
    put("+OK flood ready\r\n");
    std::string in;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) _exit(0);
        in.append(buf, size_t(n));
        size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (line.rfind("UIDL", 0) == 0) {
                put("+OK\r\n");
                std::string chunk;
                uint64_t sent = 0, number = 0;
                const std::string id(lineLength, 'u');
                time_t start = time(nullptr);
                for (;;) {
                    chunk.clear();
                    while (chunk.size() < (1u << 20)) chunk += std::to_string(++number) + " " + id + "\r\n";
                    if (!put(chunk)) break;
                    sent += chunk.size();
                    if (sent > (8ull << 30) || time(nullptr) - start > 120) break;
                }
                std::fprintf(stderr, "  server sent %.1f MB before the client left\n", double(sent) / 1e6);
                _exit(0);
            }
            put(line.rfind("STAT", 0) == 0 ? "+OK 1 1\r\n" : "+OK\r\n");
        }
    }
}

long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int RunCase(int argc, char** argv, size_t lineLength) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(lfd, 1) != 0) return 1;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    pid_t child = ::fork();
    if (child == 0) Serve(lfd, lineLength);
    ::close(lfd);

    QCoreApplication app(argc, argv);
    const long before = PeakRssKb();
    TWkPop3Client c;
    c.UserName = "u";
    c.Password = "p";
    bool done = false;
    int error = 0;
    c.OnError = [&](TObject*, int, int code, const AnsiString&) { error = code; };
    c.OnTaskComplete = [&](TWkCustomPop3Client*, TWkPop3Tasks, TStringList*) {
        done = true;
        c.Quit();
    };
    QElapsedTimer t;
    t.start();
    c.CheckUIDLs("127.0.0.1:" + std::to_string(port));
    while (!done && t.elapsed() < 180000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    int status = 0;
    ::waitpid(child, &status, 0);
    const long peak = PeakRssKb();
    std::printf("  lines of %zu bytes: error %d after %.2f s, %d lines held; peak RSS %.1f MB (%.1f MB at start)%s\n",
                lineLength, error, seconds, c.GetResponseLines()->Count(), peak / 1024.0, before / 1024.0,
                peak / 1024.0 < 300 && error == WkErrResponseTooLong ? "" : "  FAILED");
    return peak / 1024.0 < 300 && error == WkErrResponseTooLong ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--case") == 0) return RunCase(argc, argv, size_t(std::atol(argv[2])));
    std::printf("Endless UIDL listing from a separate process on 127.0.0.1:\n");
    std::fflush(stdout);
    int rc = 0;
    for (const char* length : {"8", "1048000"}) {
        std::string cmd = std::string("'") + argv[0] + "' --case " + length;
        rc |= std::system(cmd.c_str());
    }
    return rc ? 1 : 0;
}
