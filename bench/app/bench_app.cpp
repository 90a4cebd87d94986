// Whole-process figures of the program with a large mail store:
//  - start-up with 10,000 stored mails until the main window is shown (index files read into
//    the stored-mail grid);
//  - one check that fetches 200 new mails into that store, side by side with Python's poplib
//    saving the same 200 mails to files (poplib_fetch.py).
// Run without arguments; the child modes are used by the run itself:
//   bench_app --startup APPDIR          prints "shown" once the main window is on screen
//   bench_app --fetch APPDIR HOST       runs one check, prints "check_ms N" and ends
//   bench_app --block APPDIR HOST [show] runs one check (then shows the first new mail) and
//                                       prints the longest time the event loop was blocked
// Also: the event loop's longest block during a check of 1,000 new mails and during the fetch
// and display of one 20 MiB mail, and start-up with 100,000 stored mails.
// BENCH_APP_VERBOSE=1 prints the first fetch's time between the mail check's steps;
// BENCH_APP_HIDDEN=1 runs the fetch without showing the window (no painting).
// BENCH_APP_ONLY=startup,fetch,block,big,bigstore,bigmem,check1000,scaling runs only the figures named.
//  - bigmem: peak memory of the program fetching one mail of short lines and one mail of a
//    single line, each BENCH_APP_BIG_MIB MiB (default 300) into an empty store (goal: at most
//    twice the text plus 100 MB), and what it still holds after the check;
//  - check1000: whole-process time of a check of 1,000 new mails into an empty store against
//    poplib writing each to a file, ROUNDS pairs (and poplib syncing each file and its folder,
//    as the program does before it may delete a mail);
//  - scaling: user CPU of checks of 1,000, 5,000 and 20,000 new mails into an empty store (at
//    most 3 rounds each; goal: the same time per mail).
// For outside timing of single runs:
//   bench_app --serve MAILS             a Dovecot with MAILS mails (as check1000's); prints
//                                       "host 127.0.0.1:PORT" and runs until its input ends
//   bench_app --serve big               the same with the one 20 MiB mail of the "big" figure
//   bench_app --fetch-fresh BASE HOST   one check into a new folder made under BASE
//   bench_app --block-fresh BASE HOST [show]  --block into a new folder made under BASE
//   poplib_fetch.py HOST PORT bob bob-secret BASE fresh [sync]   the same for poplib
#include "Dialogs.h"
#include "Forms.h"
#include "TestServers.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

const int StoredMails = 10000;
const int NewMails = 200;

void Pump(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

// The program's own start: the three windows in their order, then the main window shown.
void CreateWindows(const std::string& appDir) {
    SetProgramFileName(appDir + "/vellumo");
    Form1 = new TForm1;
    Form2 = new TForm2;
    Form3 = new TForm3(nullptr);
}

int ChildStartup(int argc, char** argv) {
    TApplication app(argc, argv);
    CreateWindows(argv[2]);
    Form1->show();
    Pump([] { return Form1->windowHandle() && Form1->windowHandle()->isExposed(); }, 10000);
    QCoreApplication::processEvents();
    std::printf("shown %d\n", Form1->StringGrid2->RowCount());
    std::fflush(stdout);
    _exit(0);
}

// Resident memory in MB (MiB), from the kernel's own count: "VmRSS" now, "VmHWM" the peak of
// this program alone (getrusage's peak also counts the parent's pages the child had before exec).
double StatusMb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::atof(line + n + 1);
            break;
        }
    std::fclose(f);
    return kb / 1024.0;
}

int ChildFetch(int argc, char** argv) {
    TApplication app(argc, argv);
    CreateWindows(argv[2]);
    if (!std::getenv("BENCH_APP_HIDDEN")) Form1->show();
    Pop3Server = argv[3];
    Pop3Username = "bob";
    Pop3Password = "bob-secret";
    QElapsedTimer t;
    t.start();
    // Time spent between the mail check's steps, summed over the check.
    std::map<std::string, qint64> spent;
    std::string last = "start";
    qint64 lastNs = 0;
    Form1->OnFetchStep = [&](const char* p) {
        qint64 now = t.nsecsElapsed();
        spent[last + ">" + p] += now - lastNs;
        last = p;
        lastNs = now;
    };
    // A box (a mail left on the server, say) is answered as a user would, and said.
    TScopedResponder boxes;
    Form1->Button11->click();
    Pump([] { return Form1->WkPop3Client1->State() == psNoOp && !Form1->WkPop3Client1->GetConnected(); }, 900000);
    std::printf("check_ms %lld status %s\n", (long long)t.elapsed(), Form1->StatusText().c_str());
    for (const AnsiString& box : boxes.Texts(TDialogRequest::MessageBox)) std::printf("box %s\n", box.c_str());
    for (const auto& [k, ns] : spent) std::fprintf(stderr, "  %-24s %7.1f ms\n", k.c_str(), ns / 1e6);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak_rss_mb %.1f rss_after_mb %.1f", StatusMb("VmHWM"), StatusMb("VmRSS"));
    // What of it is only memory freed but kept by the allocator.
    malloc_trim(0);
    std::printf(" rss_trimmed_mb %.1f anon_mb %.1f file_mb %.1f\n", StatusMb("VmRSS"), StatusMb("RssAnon"),
                StatusMb("RssFile"));
    std::fprintf(stderr, "  cpu user %ld ms, sys %ld ms (whole process)\n",
                 ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000,
                 ru.ru_stime.tv_sec * 1000 + ru.ru_stime.tv_usec / 1000);
    std::fflush(stdout);
    _exit(0);
}

// The longest time between two turns of the event loop, measured by a 1 ms timer.
struct BlockMeter {
    QElapsedTimer clock;
    QTimer tick;
    qint64 last = 0, worst = 0;
    BlockMeter() {
        clock.start();
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            qint64 now = clock.nsecsElapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        tick.start();
    }
    void Reset() {
        last = clock.nsecsElapsed();
        worst = 0;
    }
    double WorstMs() {
        worst = std::max(worst, clock.nsecsElapsed() - last);
        return worst / 1e6;
    }
};

int ChildBlock(int argc, char** argv) {
    TApplication app(argc, argv);
    CreateWindows(argv[2]);
    Form1->show();
    Pump([] { return Form1->windowHandle() && Form1->windowHandle()->isExposed(); }, 10000);
    Pop3Server = argv[3];
    Pop3Username = "bob";
    Pop3Password = "bob-secret";
    BlockMeter meter;
    QElapsedTimer t;
    t.start();
    // With BENCH_APP_VERBOSE, each step of the mail check with the time since the one before.
    qint64 lastNs = 0;
    if (std::getenv("BENCH_APP_VERBOSE"))
        Form1->OnFetchStep = [&](const char* p) {
            qint64 now = t.nsecsElapsed();
            std::fprintf(stderr, "  %-12s %8.1f ms\n", p, (now - lastNs) / 1e6);
            lastNs = now;
        };
    TScopedResponder boxes;
    meter.Reset();
    Form1->Button11->click();
    Pump([] { return Form1->WkPop3Client1->State() == psNoOp && !Form1->WkPop3Client1->GetConnected(); }, 300000);
    std::printf("check_ms %lld block_ms %.1f status %s\n", (long long)t.elapsed(), meter.WorstMs(),
                Form1->StatusText().c_str());
    if (argc > 4) {
        Pump([] { return false; }, 200);
        meter.Reset();
        Form1->StringGrid1->ClickCell(1, 1);
        Pump([] { return false; }, 200);
        std::printf("show_block_ms %.1f text %d\n", meter.WorstMs(), int(Form1->RichEdit1->toPlainText().size()));
    }
    std::fflush(stdout);
    _exit(0);
}

std::string Mail(int n, int lines) {
    std::string k = std::to_string(n);
    std::string s = "From: Afsender " + k + " <a" + k + "@example.com>\r\nTo: bob@localhost\r\nSubject: Besked " + k +
                    "\r\nDate: Fri, 05 Mar 2004 10:30:00 +0100\r\nMessage-ID: <m" + k + "@example.com>\r\n\r\n";
    for (int i = 0; i < lines; ++i)
        s += "Linje " + std::to_string(i) + " af besked " + k + ": lorem ipsum dolor sit amet, consectetur.\r\n";
    return s;
}

void WriteFile(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// A program folder with StoredMails mails in its store.
void MakeStore(const std::string& dir) {
    QDir().mkpath(QString::fromStdString(dir + "/Mail"));
    QDir().mkpath(QString::fromStdString(dir + "/Attachments"));
    QDir().mkpath(QString::fromStdString(dir + "/SentMail"));
    std::string dates, senders, subjects, uidls;
    for (int k = 1; k <= StoredMails; ++k) {
        std::string n = std::to_string(k);
        dates += "05. Marts 2004\r\n";
        senders += "Afsender " + n + " <a" + n + "@example.com>\r\n";
        subjects += "Gammel besked " + n + "\r\n";
        uidls += "old" + n + ".stored\r\n";
        WriteFile(dir + "/Mail/" + Format("%06d.dat", k), Mail(100000 + k, 20));
    }
    WriteFile(dir + "/Mail/Dates.dat", dates);
    WriteFile(dir + "/Mail/Senders.dat", senders);
    WriteFile(dir + "/Mail/Subjects.dat", subjects);
    WriteFile(dir + "/Mail/UIDLS.dat", uidls);
}

// Index files and mail files of the store back as MakeStore left them.
void ResetStore(const std::string& dir, const std::string& pristine) {
    for (const char* f : {"Dates.dat", "Senders.dat", "Subjects.dat", "UIDLS.dat"}) {
        QFile::remove(QString::fromStdString(dir + "/Mail/" + f));
        QFile::copy(QString::fromStdString(pristine + "/" + f), QString::fromStdString(dir + "/Mail/" + f));
    }
    for (int k = StoredMails + 1; k <= StoredMails + NewMails; ++k)
        QFile::remove(QString::fromStdString(dir + "/Mail/" + Format("%06d.dat", k)));
}

// A figure to run: all of them unless BENCH_APP_ONLY names some.
bool Wanted(const char* figure) {
    const char* only = std::getenv("BENCH_APP_ONLY");
    if (!only || !*only) return true;
    std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + figure + ",") != std::string::npos;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of a whole process in ms; with `untilLine`, until it prints a line starting so.
double TimeProcess(const QString& prog, const QStringList& args, const char* untilLine, std::string* out) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(prog, args);
    double ms = -1;
    if (untilLine) {
        std::string acc;
        while (p.waitForReadyRead(30000)) {
            acc += p.readAllStandardOutput().toStdString();
            if (acc.find(untilLine) != std::string::npos) {
                ms = t.nsecsElapsed() / 1e6;
                break;
            }
        }
        p.waitForFinished(30000);
        if (out) *out = acc;
    } else {
        p.waitForFinished(900000);
        ms = t.nsecsElapsed() / 1e6;
        if (out) *out = p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
    }
    return ms;
}

// One mail of Bytes bytes of text: lines of 76 characters, or (single) one line.
std::string BigMail(size_t Bytes, bool Single) {
    std::string m = std::string("From: Stor <s@example.com>\r\nSubject: Stor ") + (Single ? "linje" : "tekst") +
                    "\r\nDate: Fri, 05 Mar 2004 10:30:00 +0100\r\n\r\n";
    m.reserve(Bytes + 100);
    if (Single) {
        m.append(Bytes > m.size() + 2 ? Bytes - m.size() - 2 : 0, 'Q');
        m += "\r\n";
        return m;
    }
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (m.size() + line.size() <= Bytes) m += line;
    return m;
}

// The 20 MiB mail of the "big" figure: a short text and one base64 attachment.
std::string BigAttachmentMail() {
    std::string big =
        "From: Stor <s@example.com>\r\nSubject: Stor\r\nDate: Fri, 05 Mar 2004 10:30:00 +0100\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
        "Content-Type: text/plain\r\n\r\nHej\r\n--B\r\nContent-Type: application/octet-stream; "
        "name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (big.size() < 20u * 1024 * 1024) big += line;
    big += "--B--\r\n";
    return big;
}

// Mails < 0: the one 20 MiB mail.
int Serve(int Mails) {
    testservers::DovecotServer dovecot;
    std::string error;
    if (!dovecot.Start(&error)) {
        std::printf("dovecot: %s\n", error.c_str());
        return 1;
    }
    if (Mails < 0) testservers::PutMessage(dovecot.Maildir("bob"), BigAttachmentMail());
    for (int n = 1; n <= Mails; ++n) testservers::PutMessage(dovecot.Maildir("bob"), Mail(n, 60));
    std::printf("host %s\n", dovecot.HostText().c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {}
    dovecot.Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (argc == 3 && std::string(argv[1]) == "--startup") return ChildStartup(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--fetch") return ChildFetch(argc, argv);
    if (argc >= 4 && std::string(argv[1]) == "--block") return ChildBlock(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--fetch-fresh") {
        std::string dir = std::string(argv[2]) + "/run-XXXXXX";
        if (!mkdtemp(dir.data())) {
            std::perror(argv[2]);
            return 1;
        }
        argv[2] = dir.data();
        return ChildFetch(argc, argv);
    }
    if (argc >= 4 && std::string(argv[1]) == "--block-fresh") {
        std::string dir = std::string(argv[2]) + "/run-XXXXXX";
        if (!mkdtemp(dir.data())) {
            std::perror(argv[2]);
            return 1;
        }
        argv[2] = dir.data();
        return ChildBlock(argc, argv);
    }
    if (argc == 3 && std::string(argv[1]) == "--serve") {
        QCoreApplication app(argc, argv);
        return Serve(std::string(argv[2]) == "big" ? -1 : std::atoi(argv[2]));
    }

    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString self = QCoreApplication::applicationFilePath();
    std::string base = testservers::MakeShortTempDir();
    std::string appDir = base + "/app", pristine = base + "/pristine", popOut = base + "/poplib";
    if (Wanted("startup") || Wanted("fetch")) {
        std::printf("store: %d mails in %s\n", StoredMails, appDir.c_str());
        MakeStore(appDir);
        QDir().mkpath(QString::fromStdString(pristine));
        for (const char* f : {"Dates.dat", "Senders.dat", "Subjects.dat", "UIDLS.dat"})
            QFile::copy(QString::fromStdString(appDir + "/Mail/" + f), QString::fromStdString(pristine + "/" + f));
    }

    // Start-up.
    std::vector<double> startup;
    for (int i = 0; i < rounds && Wanted("startup"); ++i) {
        std::string out;
        startup.push_back(TimeProcess(self, {"--startup", QString::fromStdString(appDir)}, "shown", &out));
        if (out.find("shown " + std::to_string(StoredMails + 2)) == std::string::npos)
            std::printf("unexpected start-up output: %s\n", out.c_str());
    }
    if (!startup.empty())
        std::printf("start-up until the main window is shown, %d stored mails: median %.0f ms (min %.0f, max %.0f)\n",
                    StoredMails, Median(startup), *std::min_element(startup.begin(), startup.end()),
                    *std::max_element(startup.begin(), startup.end()));

    // Fetch of NewMails against Dovecot, without DELE, so every round sees the same mailbox.
    testservers::DovecotServer dovecot;
    std::string error;
    if (!dovecot.Start(&error)) {
        std::printf("dovecot: %s\n", error.c_str());
        return 1;
    }
    size_t bytes = 0;
    for (int n = 1; n <= NewMails && Wanted("fetch"); ++n) {
        std::string m = Mail(n, 60);
        bytes += m.size();
        testservers::PutMessage(dovecot.Maildir("bob"), m);
    }
    std::vector<double> ours, check, theirs;
    if (Wanted("fetch")) std::printf("mailbox: %d mails, %zu bytes\n", NewMails, bytes);
    for (int i = 0; i < rounds && Wanted("fetch"); ++i) {
        ResetStore(appDir, pristine);
        std::string out;
        ours.push_back(
            TimeProcess(self, {"--fetch", QString::fromStdString(appDir), QString::fromStdString(dovecot.HostText())},
                        nullptr, &out));
        int ms = 0;
        if (std::sscanf(out.c_str(), "check_ms %d", &ms) == 1) check.push_back(ms);
        if (i == 0 && std::getenv("BENCH_APP_VERBOSE")) std::printf("%s", out.c_str());
        if (out.find("Hentede " + std::to_string(NewMails) + " nye emails") == std::string::npos)
            std::printf("unexpected fetch output: %s\n", out.c_str());
        QDir(QString::fromStdString(popOut)).removeRecursively();
        QDir().mkpath(QString::fromStdString(popOut));
        theirs.push_back(
            TimeProcess("python3",
                        {VELLUMO_BENCH_APP_DIR "/poplib_fetch.py", "127.0.0.1", QString::number(dovecot.Port), "bob",
                         "bob-secret", QString::fromStdString(popOut)},
                        nullptr, &out));
        if (out.find("saved " + std::to_string(NewMails)) == std::string::npos)
            std::printf("unexpected poplib output: %s\n", out.c_str());
    }
    if (!ours.empty()) {
        std::printf("fetch of %d new mails into the store, whole process: median %.0f ms (the check alone %.0f ms)\n",
                    NewMails, Median(ours), check.empty() ? -1.0 : Median(check));
        std::printf("python3 poplib saving the same %d mails to files, whole process: median %.0f ms\n", NewMails,
                    Median(theirs));
        std::printf("ratio whole process: %.2f, check alone: %.2f (goal: at most 1.5)\n", Median(ours) / Median(theirs),
                    check.empty() ? -1.0 : Median(check) / Median(theirs));
    }

    // The event loop during a check of 1,000 new mails, and during the fetch and display of
    // one 20 MiB mail (goal: under 100 ms each), each into an empty store.
    auto blockRun = [&](const char* what, bool show) {
        std::string dir = base + "/block";
        QDir(QString::fromStdString(dir)).removeRecursively();
        QDir().mkpath(QString::fromStdString(dir));
        QStringList args{"--block", QString::fromStdString(dir), QString::fromStdString(dovecot.HostText())};
        if (show) args << "show";
        std::string out;
        TimeProcess(self, args, nullptr, &out);
        std::printf("%s: %s", what, out.c_str());
    };
    if (Wanted("block")) {
        testservers::ClearMaildir(dovecot.Maildir("bob"));
        for (int n = 1; n <= 1000; ++n) testservers::PutMessage(dovecot.Maildir("bob"), Mail(n, 60));
        blockRun("event loop, check of 1000 new mails", false);
    }
    testservers::ClearMaildir(dovecot.Maildir("bob"));
    if (Wanted("big")) {
        testservers::PutMessage(dovecot.Maildir("bob"), BigAttachmentMail());
        blockRun("event loop, fetch and display of one 20 MiB mail", true);
    }
    // A check of 1,000 new mails into an empty store against poplib, each in a fresh folder.
    if (Wanted("check1000")) {
        testservers::ClearMaildir(dovecot.Maildir("bob"));
        size_t total = 0;
        for (int n = 1; n <= 1000; ++n) {
            std::string m = Mail(n, 60);
            total += m.size();
            testservers::PutMessage(dovecot.Maildir("bob"), m);
        }
        std::vector<double> a, b, c, ratio;
        const std::string runs = base + "/check1000";
        QDir().mkpath(QString::fromStdString(runs));
        for (int i = 0; i < rounds; ++i) {
            std::string out;
            a.push_back(TimeProcess(
                self, {"--fetch-fresh", QString::fromStdString(runs), QString::fromStdString(dovecot.HostText())},
                nullptr, &out));
            if (out.find("Hentede 1000 nye emails") == std::string::npos)
                std::printf("unexpected fetch output: %s\n", out.c_str());
            b.push_back(
                TimeProcess("python3",
                            {VELLUMO_BENCH_APP_DIR "/poplib_fetch.py", "127.0.0.1", QString::number(dovecot.Port),
                             "bob", "bob-secret", QString::fromStdString(runs), "fresh"},
                            nullptr, &out));
            if (out.find("saved 1000") == std::string::npos) std::printf("unexpected poplib output: %s\n", out.c_str());
            ratio.push_back(a.back() / b.back());
            c.push_back(
                TimeProcess("python3",
                            {VELLUMO_BENCH_APP_DIR "/poplib_fetch.py", "127.0.0.1", QString::number(dovecot.Port),
                             "bob", "bob-secret", QString::fromStdString(runs), "fresh", "sync"},
                            nullptr, &out));
        }
        std::printf("check of 1000 new mails (%zu bytes) into an empty store, whole process: median %.0f ms\n", total,
                    Median(a));
        std::printf("python3 poplib writing the same 1000 mails to files, whole process: median %.0f ms\n", Median(b));
        std::printf("the same, each file and its folder synced before the next RETR: median %.0f ms\n", Median(c));
        std::printf("ratio pair by pair (against the unsynced poplib): median %.2f (min %.2f, max %.2f)\n",
                    Median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                    *std::max_element(ratio.begin(), ratio.end()));
    }

    // User CPU of checks of 1,000, 5,000 and 20,000 new mails into an empty store, each in a fresh
    // folder (goal: linear growth, the same time per mail).
    if (Wanted("scaling")) {
        const std::string runs = base + "/scaling";
        for (int mails : {1000, 5000, 20000}) {
            testservers::ClearMaildir(dovecot.Maildir("bob"));
            for (int n = 1; n <= mails; ++n) testservers::PutMessage(dovecot.Maildir("bob"), Mail(n, 60));
            std::vector<double> user;
            for (int i = 0; i < std::min(rounds, 3); ++i) {
                QDir(QString::fromStdString(runs)).removeRecursively();
                QDir().mkpath(QString::fromStdString(runs));
                std::string out;
                TimeProcess(self,
                            {"--fetch-fresh", QString::fromStdString(runs), QString::fromStdString(dovecot.HostText())},
                            nullptr, &out);
                if (out.find("Hentede " + std::to_string(mails) + " nye emails") == std::string::npos)
                    std::printf("unexpected fetch output: %s\n", out.c_str());
                const size_t at = out.find("cpu user ");
                int ms = -1;
                if (at != std::string::npos && std::sscanf(out.c_str() + at, "cpu user %d ms", &ms) == 1)
                    user.push_back(ms / 1000.0);
            }
            if (!user.empty())
                std::printf("check of %d new mails into an empty store: user CPU median %.2f s (%.0f us per mail)\n",
                            mails, Median(user), Median(user) * 1e6 / mails);
        }
        QDir(QString::fromStdString(runs)).removeRecursively();
        testservers::ClearMaildir(dovecot.Maildir("bob"));
    }

    // Peak memory while fetching one large mail, of short lines and of a single line.
    if (Wanted("bigmem")) {
        const char* mib = std::getenv("BENCH_APP_BIG_MIB");
        const size_t bytes = size_t(mib && std::atoi(mib) > 0 ? std::atoi(mib) : 300) << 20;
        for (bool single : {false, true}) {
            testservers::ClearMaildir(dovecot.Maildir("bob"));
            testservers::PutMessage(dovecot.Maildir("bob"), BigMail(bytes, single));
            std::string dir = base + "/bigmem";
            QDir(QString::fromStdString(dir)).removeRecursively();
            QDir().mkpath(QString::fromStdString(dir));
            std::string out;
            double ms =
                TimeProcess(self, {"--fetch", QString::fromStdString(dir), QString::fromStdString(dovecot.HostText())},
                            nullptr, &out);
            double peak = -1, after = -1, trimmed = -1, anon = -1, file = -1;
            const size_t at = out.find("peak_rss_mb");
            if (at != std::string::npos)
                std::sscanf(out.c_str() + at,
                            "peak_rss_mb %lf rss_after_mb %lf rss_trimmed_mb %lf anon_mb %lf file_mb %lf", &peak,
                            &after, &trimmed, &anon, &file);
            const size_t status = out.find("status ");
            std::string st =
                status == std::string::npos ? out : out.substr(status + 7, out.find('\n', status) - status - 7);
            std::printf(
                "one %zu MiB mail of %s: peak %.0f MiB, after the check %.0f MiB (%.0f MiB once the allocator gives "
                "back what is free: %.0f MiB heap, %.0f MiB mapped files), goal at most %.0f MiB; %.0f ms; "
                "status %s\n",
                bytes >> 20, single ? "a single line" : "short lines", peak, after, trimmed, anon, file,
                (2.0 * double(bytes) + 100e6) / (1 << 20), ms, st.c_str());
            for (size_t box = out.find("\nbox "); box != std::string::npos; box = out.find("\nbox ", box + 1))
                std::printf("  %s\n", out.substr(box + 1, out.find('\n', box + 1) - box - 1).c_str());
            QDir(QString::fromStdString(dir)).removeRecursively();
        }
        testservers::ClearMaildir(dovecot.Maildir("bob"));
    }
    dovecot.Stop();

    // Start-up with 100,000 stored mails (index files only; goal: under 1 s).
    if (Wanted("bigstore")) {
        std::string dir = base + "/big-store";
        QDir().mkpath(QString::fromStdString(dir + "/Mail"));
        std::string dates, senders, subjects, uidls;
        for (int k = 1; k <= 100000; ++k) {
            std::string n = std::to_string(k);
            dates += "05. Marts 2004\r\n";
            senders += "Afsender " + n + " <a" + n + "@example.com>\r\n";
            subjects += "Gammel besked nummer " + n + " om et eller andet\r\n";
            uidls += "000000" + n + "4f2a9c1b.stored\r\n";
        }
        WriteFile(dir + "/Mail/Dates.dat", dates);
        WriteFile(dir + "/Mail/Senders.dat", senders);
        WriteFile(dir + "/Mail/Subjects.dat", subjects);
        WriteFile(dir + "/Mail/UIDLS.dat", uidls);
        std::vector<double> big;
        for (int i = 0; i < rounds; ++i) {
            std::string out;
            big.push_back(TimeProcess(self, {"--startup", QString::fromStdString(dir)}, "shown", &out));
            if (out.find("shown 100002") == std::string::npos)
                std::printf("unexpected start-up output: %s\n", out.c_str());
        }
        std::printf("start-up until the main window is shown, 100000 stored mails: median %.0f ms (goal under 1000)\n",
                    Median(big));
    }
    testservers::RemoveTree(base);
    return 0;
}
