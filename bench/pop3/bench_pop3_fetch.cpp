// Fetch speed of the POP3 client against python3's poplib, side by side, on the
// same private Dovecot mailboxes (127.0.0.1):
//   - 1,000 messages of 10 KiB (user bob),
//   - one message of 20 MiB (user alice).
// Both fetch the way the application does: USER, PASS, STAT, UIDL, then one
// RETR at a time. Our figures include decoding each message (DecodeMessage).
//
//   bench_pop3_fetch [rounds] [small|large]   (default 3 rounds, both sets;
//                                              the best round is reported)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "TestServers.h"
#include "WkPop3.h"

namespace {

// Returns the CPU time used by all threads of this process, which includes the decoding done
// during RETR. The difference of two readings gives the cost of one run.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Holds the figures for one fetch run, filled either by FetchWithClient or parsed from the poplib
// script's output.
struct Result {
    int messages = 0;
    double bytes = 0;
    double wall = 0;
    double cpu = 0;
    double retr = 0;   // seconds in RETR (from sending it to OnMessage), summed
    double setup = 0;  // seconds from the start to the first RETR (connect, logon, STAT, UIDL)
    bool ok = false;
};

// 10 KiB: a small header and a base64 attachment, as ordinary mail looks.
std::string SmallMessage(int i) {
    // Builds a header with the index in its subject, then a text part with a line that starts with
    // a dot, which the server must dot-stuff on RETR.
    std::string m = "From: Alice <alice@localhost>\r\nTo: bob@localhost\r\nSubject: message " + std::to_string(i) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                    "--b1\r\nContent-Type: text/plain\r\n\r\nHello.\r\n.dot-stuffed line\r\n"
                    "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    while (m.size() + line.size() + 10 < 10240) m += line;
    // Blank lines go in just before the 8-byte closing boundary, 2 bytes at a time, until the
    // message is at least 10240 bytes.
    m += "--b1--\r\n";
    while (m.size() < 10240) m.insert(m.size() - 8, "\r\n");
    return m;
}

// Has the same shape as SmallMessage but without padding. It stops while one more line would pass
// size less 10, so with the 8-byte boundary the result ends a few bytes under size.
std::string LargeMessage(size_t size) {
    std::string m =
        "From: Alice <alice@localhost>\r\nTo: bob@localhost\r\nSubject: large\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n"
        "--b2\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
        "--b2\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string line = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n";
    // Reserving up front avoids regrowing a 20 MiB string line by line.
    m.reserve(size + 100);
    while (m.size() + line.size() + 10 < size) m += line;
    m += "--b2--\r\n";
    return m;
}

// Runs one check driven by the client's callbacks. CheckUIDLs logs on and lists the UIDs. The UIDL
// completion parses each message number and sends the first RETR. Each OnMessage sends the next
// RETR until the list runs out, then calls Quit. Any other task completion, an -ERR reply, a
// socket error or a disconnect sets done, which ends the loop below.
Result FetchWithClient(const std::string& host, const std::string& user, const std::string& password) {
    Result r;
    TWkPop3Client c;
    c.UserName = user;
    c.Password = password;
    std::vector<int> numbers;
    size_t next = 0;
    QElapsedTimer retrClock;
    QElapsedTimer wall;
    bool done = false;
    c.OnTaskComplete = [&](TWkCustomPop3Client*, TWkPop3Tasks task, TStringList* lines) {
        if (task != ptUIDL) {
            done = true;
            return;
        }
        for (int i = 0; i < lines->Count(); ++i)
            numbers.push_back(std::atoi(c.ExtractFirstPart(lines->Get(i)).c_str()));
        // For an empty mailbox the client quits at once, and r.ok stays false.
        if (numbers.empty()) {
            c.Quit();
            return;
        }
        r.setup = double(wall.nsecsElapsed()) / 1e9;
        retrClock.start();
        c.Retrieve(numbers[next++]);
    };
    c.OnMessage = [&](TWkCustomPop3Client*, TWkMailMessage* m) {
        ++r.messages;
        // retrClock restarts just before each Retrieve, so each message adds one interval, and
        // 1,000 messages add 1,000 intervals.
        r.retr += double(retrClock.nsecsElapsed()) / 1e9;
        r.bytes += m->GetSize();
        if (next < numbers.size()) {
            retrClock.start();
            c.Retrieve(numbers[next++]);
        } else
            c.Quit();
    };
    c.OnResponse = [&](TWkCustomPop3Client*, TWkPop3States st, const AnsiString& code, const AnsiString& text) {
        if (code == "-ERR") {
            std::fprintf(stderr, "server: -ERR %s\n", text.c_str());
            done = true;
        }
    };
    c.OnError = [&](TObject*, int, int code, const AnsiString& text) {
        std::fprintf(stderr, "socket error %d %s\n", code, text.c_str());
        done = true;
    };
    c.OnStatus = [&](TObject*, int, TWkStatusType st, const TWkConnRec&) {
        if (st == stDisconnect) done = true;
    };
    double cpu0 = CpuSeconds();
    wall.start();
    c.CheckUIDLs(host);
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Stops waiting after 600 s; any messages still missing then make the line print
        // INCOMPLETE.
        if (wall.elapsed() > 600000) break;
    }
    r.wall = double(wall.nsecsElapsed()) / 1e9;
    r.cpu = CpuSeconds() - cpu0;
    // The run is complete only if every listed number produced a message; an empty list counts as
    // a failure.
    r.ok = r.messages == int(numbers.size()) && !numbers.empty();
    return r;
}

// Runs the Python script against the same port and reads its single reply line. setup stays 0, so
// Line prints no logon figure for poplib. Output past 511 bytes is cut off.
Result FetchWithPoplib(int port, const std::string& user, const std::string& password) {
    Result r;
    std::string cmd = std::string("python3 ") + VELLUMO_POP3_BENCH_DIR + "/poplib_fetch.py 127.0.0.1 " +
                      std::to_string(port) + " " + user + " " + password;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    buf[n] = 0;
    ::pclose(p);
    std::istringstream in(buf);
    // Succeeds only if all five numbers parse, in this order.
    r.ok = bool(in >> r.messages >> r.bytes >> r.wall >> r.cpu >> r.retr);
    return r;
}

void Line(const char* what, const Result& r) {
    // MB means 10^6 bytes here. Throughput and CPU per message fall back to 0 when the wall time
    // is zero or there are no messages.
    double mb = r.bytes / 1e6;
    std::printf("  %-16s %5d msgs %7.2f MB %7.3f s wall %7.3f s cpu %7.1f MB/s %7.3f ms cpu/msg", what, r.messages, mb,
                r.wall, r.cpu, r.wall > 0 ? mb / r.wall : 0.0, r.messages ? 1000.0 * r.cpu / r.messages : 0.0);
    // The optional figures are printed only when measured, that is, when they are non-zero.
    if (r.retr > 0) std::printf("  (RETR only: %.1f MB/s)", mb / r.retr);
    if (r.setup > 0) std::printf("  logon+UIDL %.1f ms", 1000.0 * r.setup);
    std::printf("%s\n", r.ok ? "" : "  INCOMPLETE");
}

Result Best(const std::vector<Result>& rs) {
    // Picks the round with the lowest wall time, and every other field comes from that same round.
    // The list is never empty, because rounds is at least 1.
    return *std::min_element(rs.begin(), rs.end(), [](const Result& a, const Result& b) { return a.wall < b.wall; });
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A non-numeric or zero argument still gives one round.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    testservers::DovecotServer server;
    std::string err;
    if (!server.Start(&err)) {
        std::fprintf(stderr, "cannot start dovecot: %s\n", err.c_str());
        return 1;
    }
    std::printf("Dovecot on %s; filling the mailboxes...\n", server.HostText().c_str());
    const std::string bob = server.Maildir("bob");
    // "small" skips the 20 MiB mailbox and "large" skips the 1,000-message one; any other value
    // fills both.
    if (only != "large")
        for (int i = 0; i < 1000; ++i) testservers::PutMessage(bob, SmallMessage(i));
    if (only != "small") testservers::PutMessage(server.Maildir("alice"), LargeMessage(20u << 20));

    struct Set {
        const char* title;
        const char* user;
        const char* password;
        std::vector<Result> ours, theirs;
    };
    std::vector<Set> sets;
    if (only != "large") sets.push_back({"1,000 x 10 KiB", "bob", "bob-secret", {}, {}});
    if (only != "small") sets.push_back({"1 x 20 MiB", "alice", "alice-secret", {}, {}});
    // A warm-up lets Dovecot build its index files first.
    for (Set& s : sets) FetchWithPoplib(server.Port, s.user, s.password);
    // Within each round, our client and poplib take turns on each set.
    for (int round = 0; round < rounds; ++round)
        for (Set& s : sets) {
            s.ours.push_back(FetchWithClient(server.HostText(), s.user, s.password));
            s.theirs.push_back(FetchWithPoplib(server.Port, s.user, s.password));
        }
    std::printf("Best of %d rounds:\n", rounds);
    for (Set& s : sets) {
        std::printf("%s\n", s.title);
        Line("TWkPop3Client", Best(s.ours));
        Line("python3 poplib", Best(s.theirs));
    }
    server.Stop();
    return 0;
}
