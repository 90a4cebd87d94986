// Sends one message with a 20 MiB attachment and 200 small messages through the
// private Postfix, with our SMTP client and with Python's smtplib (the same
// files, one connection per message), and prints the figures side by side.
//
//   bench_smtp [REPEATS]     (default 3; the median of the runs is shown)
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BenchMessage.h"
#include "TestServers.h"
#include "WkSmtp.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Time spent inside SafeYield: the event loop running other work (the socket
// layer writing to the network, replies, timers), not the client's own.
double YieldSeconds = 0;
long YieldCalls = 0;

}  // namespace

// The link wraps SafeYield (-Wl,--wrap) to measure it.
extern "C" void __real__Z9SafeYieldv();
extern "C" void __wrap__Z9SafeYieldv() {
    const auto t = Clock::now();
    __real__Z9SafeYieldv();
    YieldSeconds += Since(t);
    ++YieldCalls;
}

namespace {

// Measures the client's own work: preparing and encoding the message (run on
// the final line of the EHLO reply) and queueing its text (run on the reply to DATA).
class TimedClient : public TWkSmtpClient {
public:
    double EncodeSeconds = 0;
    double QueueSeconds = 0;
    void DoReadLine(int Socket, const AnsiString& Line) override {
        const TWkSmtpStates before = State();
        const bool final = Line.size() < 4 || Line[3] != '-';
        const auto t = Clock::now();
        TWkSmtpClient::DoReadLine(Socket, Line);
        if (before == ssEhlo && final)
            EncodeSeconds += Since(t);
        else if (before == ssData)
            QueueSeconds += Since(t);
    }
};

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(f, l)) lines.push_back(l);
    return lines;
}

// Sends the client's message and runs the event loop until the task is reported.
bool SendAndWait(TimedClient& c, const std::string& host) {
    QEventLoop loop;
    bool ok = false;
    c.OnTaskComplete = [&](TWkCustomSmtpClient*, TWkSmtpTasks t) {
        ok = (t == stSendMail);
        loop.quit();
    };
    // A close by the server ends a task without a task-complete event.
    c.OnStateChange = [&](TWkCustomSmtpClient* cl, TWkSmtpStates s) {
        if (s == ssNoOp && static_cast<TimedClient*>(cl)->GetClosedDuringTask()) loop.quit();
    };
    c.OnResponse = [&](TWkCustomSmtpClient*, TWkSmtpStates s, int code, const AnsiString& text) {
        if (code >= 400) std::fprintf(stderr, "reply to %d: %d %s", int(s), code, text.c_str());
    };
    c.OnConnectError = [&](TWkCustomSmtpClient*, int, const AnsiString& e) {
        std::fprintf(stderr, "connect error: %s\n", e.c_str());
    };
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    c.SendMail(host, true);
    loop.exec();
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    testservers::DovecotServer dovecot;
    testservers::PostfixServer postfix;
    std::string error;
    if (!dovecot.Start(&error) || !postfix.Start(dovecot, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string work = testservers::MakeShortTempDir();
    struct TRemove {
        std::string Dir;
        ~TRemove() { testservers::RemoveTree(Dir); }
    } removeLater{work};
    const std::string big = work + "/big.bin";
    const std::string smallDir = work + "/small";
    {
        std::mt19937 gen(7);
        std::string bytes(20 * 1024 * 1024, '\0');
        for (char& c : bytes) c = char(gen() & 0xFF);
        WriteFile(big, bytes);
        std::system(("mkdir -p " + smallDir).c_str());
        for (int i = 0; i < 200; ++i) {
            std::ostringstream text;
            int lines = 20 + (i * 7) % 30;
            for (int l = 0; l < lines; ++l)
                text << "Linje " << l << " af besked " << i << ": hej med dig, s\xE5 ses vi i morgen.\n";
            char name[32];
            std::snprintf(name, sizeof name, "/msg%03d.txt", i);
            WriteFile(smallDir + name, text.str());
        }
    }
    std::vector<std::string> smallFiles;
    for (int i = 0; i < 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/msg%03d.txt", i);
        smallFiles.push_back(smallDir + name);
    }

    std::vector<double> oursBig, oursSmall, oursEncode, oursQueue, oursYield, pyBig, pySmall;
    long yieldCalls = 0;
    TimedClient client;
    client.Domain = "client.test";
    for (int r = 0; r < repeats; ++r) {
        // ---- ours: the big message, built as the compose window builds it
        auto t = Clock::now();
        FillAttachmentMessage(client, "bob@localhost", big);
        client.EncodeSeconds = client.QueueSeconds = 0;
        YieldSeconds = 0;
        YieldCalls = 0;
        if (!SendAndWait(client, postfix.HostText())) {
            std::fprintf(stderr, "big send failed: %s\n", client.GetLastError().c_str());
            return 1;
        }
        oursBig.push_back(Since(t));
        oursEncode.push_back(client.EncodeSeconds);
        oursQueue.push_back(client.QueueSeconds - YieldSeconds);
        oursYield.push_back(YieldSeconds);
        yieldCalls = YieldCalls;
        client.Attachments->Clear();

        // ---- ours: 200 small messages, one connection each
        t = Clock::now();
        for (size_t i = 0; i < smallFiles.size(); ++i) {
            TWkMailMessage* s = client.Message();
            s->NewMessage();
            s->From = "Alice <alice@localhost>";
            s->MailTo->Add("bob@localhost");
            s->Subject = "Small " + std::to_string(i);
            for (const std::string& l : ReadLines(smallFiles[i])) s->Body->WriteLine(l);
            if (!SendAndWait(client, postfix.HostText())) {
                std::fprintf(stderr, "small send %zu failed: %s\n", i, client.GetLastError().c_str());
                std::system(("tail -30 " + dovecot.Dir + "/pf/postfix.log >&2").c_str());
                return 1;
            }
        }
        oursSmall.push_back(Since(t));

        // ---- smtplib, the same files the same way
        std::string cmd = "python3 '" VELLUMO_BENCH_SMTP_DIR "/smtplib_send.py' 127.0.0.1 " +
                          std::to_string(postfix.Port) + " '" + big + "' '" + smallDir + "' 1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[256];
        while (p && std::fgets(line, sizeof line, p)) {
            char what[16];
            double secs;
            if (std::sscanf(line, "%15s %lf", what, &secs) == 2)
                (std::string(what) == "big" ? pyBig : pySmall).push_back(secs);
        }
        if (!p || ::pclose(p) != 0) {
            std::fprintf(stderr, "smtplib run failed\n");
            return 1;
        }
        // Keep the mailbox from growing across runs.
        testservers::ClearMaildir(dovecot.Maildir("bob"));
    }

    std::printf("SMTP send through the private Postfix, median of %d run(s)\n", repeats);
    std::printf("%-40s %12s %12s\n", "", "Vellumo", "smtplib");
    std::printf("%-40s %11.3fs %11.3fs\n", "1 message, 20 MiB attachment", Median(oursBig), Median(pyBig));
    std::printf("%-40s %11.3fs %11.3fs\n", "200 small messages (one connection each)", Median(oursSmall),
                Median(pySmall));
    std::printf("client's own time for the 20 MiB message: encoding %.3fs + queueing %.3fs = %.3fs (goal < 0.2s)\n",
                Median(oursEncode), Median(oursQueue), Median(oursEncode) + Median(oursQueue));
    std::printf("  plus %.3fs inside %ld SafeYield calls (one per chunk: the event loop writing to the network)\n",
                Median(oursYield), yieldCalls);
    return 0;
}
