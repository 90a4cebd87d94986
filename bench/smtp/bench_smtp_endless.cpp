// A server whose multi-line reply never ends: the client must give up at its bound
// with bounded memory. Prints the peak resident size of the process (client and the
// small scripted peer) for each kind of endless reply.
//
//   bench_smtp_endless
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <fstream>
#include <string>

#include "SmtpTestSupport.h"

namespace {

// Peak resident size of this process in KiB (VmHWM).
long PeakKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long CurrentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Starts a new peak from the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    struct Case {
        const char* Name;
        QByteArray Line;
    };
    const Case cases[] = {
        {"short lines \"250-x\" (line bound)", "250-x\r\n"},
        {"1 KiB lines (byte bound)", "250-" + QByteArray(1018, 'y') + "\r\n"},
        {"1000 KiB lines (byte bound)", "250-" + QByteArray(1000 * 1024, 'z') + "\r\n"},
    };
    std::printf("%-36s %12s %12s %10s %s\n", "endless reply", "peer sent", "peak RSS", "time", "outcome");
    int failures = 0;
    for (const Case& c : cases) {
        ScriptedPeer peer;
        peer.EndlessVerb = "EHLO";
        peer.EndlessLine = c.Line;
        RecordingClient client;
        client.Domain = "client.test";
        client.SetIdleTimeout(10000);
        FillSimpleMessage(client.Message());
        Pump(50);
        const long before = CurrentKiB();
        ResetPeak();
        QElapsedTimer t;
        t.start();
        client.SendMail(peer.Host(), true);
        const bool ended = WaitFor([&] { return client.TaskDone() && !client.GetConnected(); }, 120000);
        const double seconds = t.elapsed() / 1000.0;
        const long peak = PeakKiB();
        const bool ok = ended && client.Tasks == std::vector<TWkSmtpTasks>{stError} &&
                        client.Has("error:" + std::to_string(WkErrResponseTooLong));
        if (!ok || peak > 300 * 1024) ++failures;
        std::printf("%-36s %9.1f MB %9.1f MB %8.2f s %s (RSS before %.1f MB)\n", c.Name, peer.EndlessBytesSent / 1e6,
                    peak / 1024.0, seconds, ok ? "ended with the bound's error" : "NOT ENDED", before / 1024.0);
    }
    std::printf("goal: peak RSS under 300 MB for every case: %s\n", failures ? "MISSED" : "met");
    return failures ? 1 : 0;
}
