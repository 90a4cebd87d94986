// Hostile mail against the reader and the display steps of a window.
//
// Each mail is written to a scratch file, then each of the two steps runs in a fresh
// process (this program started again), so peaks do not mix:
//   fetch  receiving: NewMessage, WriteLine per received line,
//          DecodeMessage, and the text stored as received (SaveTextToFile);
//   show   showing: LoadFromFile, GetBodyPlain and GetBodyHtml with
//          their texts extracted, every part walked and attachments extracted
//          to a scratch folder.
//   window the display cases only: the mail chosen in the real main window (offscreen).
// Printed per case and step: wall time and peak resident memory. Goals: under
// 300 MB and 2 s each.
//
//   bench_hostile [scratch-folder]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "HostileMails.h"
#include "WkMsg.h"

#if VELLUMO_BENCH_WINDOW
#include "Dialogs.h"
#include "Forms.h"
#include "Unit1.h"

#include <QCoreApplication>
#endif

namespace {

using hostile::BinHexHeader;
using hostile::TBinHexWriter;
using hostile::TWriter;

double PeakMb() {
    // ru_maxrss is the process's peak resident size, in kilobytes on Linux, so dividing by 1024
    // gives the MB printed. Each step runs in its own process, so the value belongs to that step
    // alone.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// ------------------------------------------------------------------ mails

void TinyHeaderLines(const std::string& path) {
    // Writes 4-byte "a:" header lines until 20 MiB: 5,242,880 lines, each a separate header item
    // for the reader to hold.
    TWriter w(path);
    w.Put("From: a@example.org\r\nSubject: many header lines\r\n");
    const int64_t size = 20LL << 20;
    for (int64_t n = 0; n < size; n += 4) w.Put("a:\r\n");
    w.Put("\r\nbody text\r\n");
}

void FoldedSubject(const std::string& path) {
    TWriter w(path);
    w.Put("From: a@example.org\r\nSubject: start\r\n");
    // Each fold is a tab, 76 characters and a CRLF, 79 bytes. The loop writes 1,265,823 of them,
    // so one Subject of about 100 MB is continued over that many lines.
    const std::string fold = "\t" + std::string(76, 's') + "\r\n";
    for (int64_t n = 0; n < 100000000; n += int64_t(fold.size())) w.Put(fold);
    w.Put("To: b@example.org\r\n\r\nbody text\r\n");
}

void MailHead(TWriter& w) {
    // Writes a multipart/mixed head with boundary B: a short text part, then the opening of the
    // part whose BinHex body the caller writes. Callers close with "--B--" after that body.
    w.Put(
        "From: a@example.org\r\nSubject: binhex\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
        "--B\r\nContent-Type: application/mac-binhex40; name=\"big.bin\"\r\n"
        "Content-Transfer-Encoding: binhex\r\n"
        "Content-Disposition: attachment; filename=\"big.bin\"\r\n\r\n");
}

// A small valid BinHex part, to check that the writer above is read as BinHex.
bool BinHexWriterReadsBack(const std::string& path) {
    {
        // The inner scope destroys both writers, completing the file, before it is read back.
        TWriter w(path);
        MailHead(w);
        TBinHexWriter b(w);
        // Header announcing a 3-byte data fork and an empty resource fork. The data follows with
        // its CRC, then two zero bytes in the resource fork's CRC place.
        for (uint8_t c : BinHexHeader(3, 0)) b.Literal(c);
        const uint8_t data[3] = {'a', 'b', 'c'};
        TMemoryStream m;
        m.WriteBuffer(data, 3);
        uint16_t crc = BinHexCrcOfRange(&m, 0, 3);
        for (uint8_t c : {data[0], data[1], data[2], uint8_t(crc >> 8), uint8_t(crc), uint8_t(0), uint8_t(0)})
            b.Literal(c);
        b.End();
        w.Put("--B--\r\n");
    }
    TWkMailMessage m;
    m.LoadFromFile(path);
    // True only when the mail parses into its two parts and the BinHex part decodes to exactly
    // "abc". Any exception counts as failure.
    if (m.MimeParts->GetCount() != 2) return false;
    TMemoryStream out;
    try {
        m.MimeParts->GetPart(1)->ExtractBodyStream(&out);
    } catch (const Exception&) {
        return false;
    }
    return out.GetSize() == 3 && std::memcmp(out.Memory(), "abc", 3) == 0;
}

// 23 MB of BinHex whose header announces a 2 GiB data fork, and whose runs
// would expand to more than that.
void BigBinHex(const std::string& path) {
    TWriter w(path);
    MailHead(w);
    TBinHexWriter b(w);
    // 0x80000000 is 2 GiB. 'A' gives the first run marker a byte to repeat.
    for (uint8_t c : BinHexHeader(0x80000000u, 0)) b.Literal(c);
    b.Literal('A');
    // Each 0x90 0xFF repeats the byte before 254 more times: 23 MB of text of
    // 64-character lines holds about 17 MB of such pairs.
    const int64_t pairs = (23000000LL / 66) * 64 * 6 / 8 / 2;
    for (int64_t i = 0; i < pairs; ++i) {
        b.Byte(0x90);
        b.Byte(0xFF);
    }
    b.End();
    w.Put("--B--\r\n");
}

// ------------------------------------------------------------------ steps

std::string Notes;

void Note(const std::string& s) {
    if (!Notes.empty()) Notes += "; ";
    Notes += s;
}

// Mirrors receiving. The file is fed line by line with the CR of each CRLF removed, since getline
// splits on LF only. A decoding exception is noted so the time and peak still print, and the text
// is stored either way.
void Fetch(const std::string& mail, const std::string& scratch) {
    TWkMailMessage m;
    m.NewMessage();
    std::ifstream in(mail, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        m.WriteLine(line);
    }
    try {
        m.DecodeMessage();
    } catch (const Exception& e) {
        Note("decode raised: " + e.Message);
    }
    m.SaveTextToFile(scratch + "/stored.eml");
    // Reports the header count, part count and subject length, the sizes the hostile header cases
    // inflate.
    Note(std::to_string(m.Headers->Count()) + " header items, " + std::to_string(m.MimeParts->GetCount()) +
         " parts, subject " + std::to_string(m.Subject.size()) + " bytes");
}

void Walk(TWkMimeEntity* e, const std::string& scratch, int depth, int& n) {
    // Stops below WkMaxMimeDepth. A part with a file name or an attachment disposition is
    // extracted to attachmentN, with n counting across the whole tree. Every part is descended
    // into, extracted or not.
    if (depth > WkMaxMimeDepth) return;
    for (int i = 0; i < e->MimeParts->GetCount(); ++i) {
        TWkMimeEntity* p = e->MimeParts->GetPart(i);
        if (!p->FileName.empty() || p->ContentDisposition == "attachment") {
            try {
                p->ExtractBodyFile(scratch + "/attachment" + std::to_string(n++));
            } catch (const Exception& x) {
                Note("extract raised: " + x.Message);
            }
        }
        Walk(p, scratch, depth + 1, n);
    }
}

void Show(const std::string& mail, const std::string& scratch) {
    // Loads the mail as a viewer would. The plain part, if GetBodyPlain finds one, or else the
    // message's own body, goes into string lines, and an HTML part is written to a file. An
    // exception there is noted and the walk still runs.
    TWkMailMessage m;
    m.LoadFromFile(mail);
    TStringList text;
    try {
        if (TWkMimeEntity* plain = m.GetBodyPlain(false))
            plain->ExtractBodyStrings(&text);
        else
            m.ExtractBodyStrings(&text);
        if (TWkMimeEntity* html = m.GetBodyHtml(false)) html->ExtractBodyFile(scratch + "/MessageAsHTML.html");
    } catch (const Exception& x) {
        Note("text raised: " + x.Message);
    }
    int n = 0;
    Walk(&m, scratch, 0, n);
    Note(std::to_string(text.Count()) + " text lines, " + std::to_string(n) + " attachments");
}

#if VELLUMO_BENCH_WINDOW
// The mail as stored mail 1 of a fresh program folder, chosen in the main window: loaded,
// its text put into the text box, its HTML file and attachments written. The window itself
// is made before the clock starts.
struct TWindow {
    // Argc and Argv are members so they live as long as the application object built from them.
    int Argc = 1;
    char Name[8] = "bench";
    char* Argv[2] = {Name, nullptr};
    std::unique_ptr<TApplication> App;
    std::unique_ptr<TScopedResponder> Boxes;
    void Open(const std::string& mail, const std::string& scratch) {
        // The last argument 0 keeps any QT_QPA_PLATFORM the caller already set.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // Makes a fresh program folder each time. The mail becomes stored mail 000001.dat and "u1"
        // its list entry, which Show opens.
        const std::string dir = scratch + "/app";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/Mail");
        std::filesystem::copy_file(mail, dir + "/Mail/000001.dat");
        App = std::make_unique<TApplication>(Argc, Argv);
        // Show reads the message-box texts gathered in Boxes while the window runs.
        Boxes = std::make_unique<TScopedResponder>();
        SetProgramFileName(dir + "/vellumo");
        Form1 = new TForm1;
        UidlList->Add("u1");
        Form1->show();
        // Processing pending events lets the window finish showing before the clock starts.
        QCoreApplication::processEvents();
    }
    void Show() {
        Form1->OpenStoredMessage("u1");
        // This processEvents lets work queued by opening the mail run inside the timed part.
        QCoreApplication::processEvents();
        const QString text = Form1->RichEdit1->toPlainText();
        std::error_code ec;
        const auto html = std::filesystem::file_size(Form1->Store()->HtmlPath(), ec);
        // The note gives the shown character count, the first 12 characters with line feeds
        // printed as '|', and whether the checked note string appears. It adds the HTML file size
        // (or "none"), the list count and the box count. Each box text follows, cut to 120
        // characters.
        Note(std::to_string(Form1->RichEdit1->document()->characterCount()) + " characters shown (" +
             text.left(12).replace(QChar(0x0a), QChar(0x7c)).toStdString() + "...)" +
             (text.contains("Resten af teksten vises ikke") ? " with the note" : "") + ", HTML file " +
             (ec ? std::string("none") : std::to_string(html)) + ", " + std::to_string(Form1->ListBox5->count()) +
             " listed, " + std::to_string(Boxes->Texts(TDialogRequest::MessageBox).size()) + " boxes");
        for (const AnsiString& b : Boxes->Texts(TDialogRequest::MessageBox)) Note("box: " + b.substr(0, 120));
    }
} Win;
#endif

int Child(const std::string& step, const std::string& mail, const std::string& scratch) {
#if VELLUMO_BENCH_WINDOW
    // The window is built before t0, so its construction falls outside the time but inside the
    // peak.
    if (step == "window") Win.Open(mail, scratch);
#endif
    auto t0 = std::chrono::steady_clock::now();
    if (step == "fetch") Fetch(mail, scratch);
#if VELLUMO_BENCH_WINDOW
    else if (step == "window")
        Win.Show();
#endif
    else
        Show(mail, scratch);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double peak = PeakMb();
    // A step prints "ok" only when it stays under 2 s and under 300 MB; otherwise it prints OVER.
    std::printf("  %-6s %7.2f s  peak %7.1f MB  %s  %s\n", step.c_str(), s, peak,
                s < 2.0 && peak < 300.0 ? "ok  " : "OVER", Notes.c_str());
    // Nothing to tear down: the process ends here (a window outliving its platform at exit).
    std::fflush(stdout);
    // _exit skips destructors and stdio flushing, hence the fflush just before it.
    _exit(0);
}

void RunChild(const std::string& self, const std::string& step, const std::string& mail, const std::string& scratch) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // Restarts this same program in child mode with the step, mail and scratch folder. Exit
        // code 127 reports an exec failure.
        execl(self.c_str(), self.c_str(), "--child", step.c_str(), mail.c_str(), scratch.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or a nonzero exit is reported with the raw wait status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("  %-6s failed (status %d)\n", step.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode, as started by RunChild. Child ends the process through _exit.
    if (argc == 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], argv[4]);

    std::string scratch;
    if (argc > 1) {
        scratch = argv[1];
    } else {
        // Without an argument, a temporary folder is made here and removed at the end.
        char tmpl[] = "/tmp/bench_hostile_XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        scratch = tmpl;
    }
    char self[4096];
    // readlink does not NUL-terminate, so one byte is kept for the terminator. The path lets
    // RunChild start this program again.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;

    // Checks the BinHex writer first. If this prints FAILED, the BinHex case below may not reach
    // the BinHex decoder.
    std::printf("BinHex writer check: %s\n", BinHexWriterReadsBack(scratch + "/check.eml") ? "reads back" : "FAILED");
    struct Case {
        const char* Name;
        std::function<void(const std::string&)> Make;
    } cases[] = {
        {"20 MiB of tiny header lines", TinyHeaderLines},
        {"23 MB BinHex part announcing a 2 GiB data fork", BigBinHex},
        {"100 MB folded Subject", FoldedSubject},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same mail.eml, and each step then reads it in a separate
        // process.
        std::string mail = scratch + "/mail.eml";
        c.Make(mail);
        // Opening at the end makes tellg return the file size.
        std::ifstream f(mail, std::ios::binary | std::ios::ate);
        std::printf("%s (%.1f MB)\n", c.Name, double(f.tellg()) / 1e6);
        for (const char* step : {"fetch", "show"}) RunChild(self, step, mail, scratch);
    }
#if VELLUMO_BENCH_WINDOW
    // Shown in the main window (the window's own cost included in the peak).
    using namespace hostile;
    struct Shown {
        const char* Name;
        std::function<void(const std::string&)> Make;
    } shown[] = {
        {"BinHex text/plain of 10 million line feeds",
         [](const std::string& p) { BinHexPartMail(p, "text/plain", '\n', 10000000, 40); }},
        {"BinHex text/html of 10 million line feeds",
         [](const std::string& p) { BinHexPartMail(p, "text/html", '\n', 10000000, 40); }},
        {"8-bit text of 2 million lone CRs", [](const std::string& p) { LoneCrMail(p, 2000000); }},
        {"plain text of 3 MiB", [](const std::string& p) { PlainTextMail(p, 3 << 20); }},
        {"BinHex attachment of 285 MB at 95 times its text",
         [](const std::string& p) {
             BinHexPartMail(p, "application/octet-stream; name=\"stor.bin\"", 'A', 285000000, 255);
         }},
        {"8bit text/plain of 200 MB",
         [](const std::string& p) {
             // 200,000,000 / 78 = 2,564,102 lines of 76 characters plus CRLF, 199,999,956 bytes.
             RepeatedTextMail(p, "text/plain", "8bit", "", std::string(76, 't') + "\r\n", 200000000 / 78);
         }},
        {"binary text/plain of 200 MB",
         [](const std::string& p) {
             RepeatedTextMail(p, "text/plain", "binary", "", std::string(76, 't') + "\r\n", 200000000 / 78);
         }},
        {"8bit text/plain of 70 million two-byte lines",
         [](const std::string& p) { RepeatedTextMail(p, "text/plain", "8bit", "", "x\n", 70000000); }},
        {"8bit text/plain of one line then 200 million empty lines",
         [](const std::string& p) { RepeatedTextMail(p, "text/plain", "8bit", "first line\n", "\n", 200000000); }},
        {"8bit text/html of 200 MB",
         [](const std::string& p) {
             RepeatedTextMail(p, "text/html", "8bit", "", std::string(76, 't') + "\r\n", 200000000 / 78);
         }},
        {"binary text/html of 200 MB",
         [](const std::string& p) {
             RepeatedTextMail(p, "text/html", "binary", "", std::string(76, 't') + "\r\n", 200000000 / 78);
         }},
        {"8bit text/html of 70 million two-byte lines",
         [](const std::string& p) { RepeatedTextMail(p, "text/html", "8bit", "", "x\n", 70000000); }},
        {"8bit text/html of one line then 200 million empty lines",
         [](const std::string& p) { RepeatedTextMail(p, "text/html", "8bit", "first line\n", "\n", 200000000); }},
        {"empty window (its own cost)", [](const std::string& p) { PlainTextMail(p, 0); }},
    };
    for (const auto& c : shown) {
        std::string mail = scratch + "/mail.eml";
        c.Make(mail);
        std::ifstream f(mail, std::ios::binary | std::ios::ate);
        std::printf("%s (%.1f MB)\n", c.Name, double(f.tellg()) / 1e6);
        RunChild(self, "window", mail, scratch);
    }
#endif
    // Only a folder made here is removed. A folder given on the command line is kept.
    if (argc <= 1) std::filesystem::remove_all(scratch);
    return 0;
}
