// Hostile mail against the reader and the display steps of a window.
//
// Each mail is written to a scratch file, then each of the two steps runs in a fresh
// process (this program started again), so peaks do not mix:
//   fetch  receiving: NewMessage, WriteLine per received line,
//          DecodeMessage, and the text stored as received (SaveTextToFile);
//   show   showing: LoadFromFile, GetBodyPlain and GetBodyHtml with
//          their texts extracted, every part walked and attachments extracted
//          to a scratch folder.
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

#include "WkMsg.h"

namespace {

double PeakMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Writes in chunks, so the parent never holds a whole mail.
class TWriter {
public:
    explicit TWriter(const std::string& path) : F(std::fopen(path.c_str(), "wb")) {}
    ~TWriter() { Close(); }
    void Put(const std::string& s) {
        Buf += s;
        if (Buf.size() > (1 << 20)) Flush();
    }
    void Flush() {
        if (F && !Buf.empty()) std::fwrite(Buf.data(), 1, Buf.size(), F);
        Buf.clear();
    }
    void Close() {
        Flush();
        if (F) std::fclose(F);
        F = nullptr;
    }
    std::FILE* F;
    std::string Buf;
};

// ------------------------------------------------------------------ mails

void TinyHeaderLines(const std::string& path) {
    TWriter w(path);
    w.Put("From: a@example.org\r\nSubject: many header lines\r\n");
    const int64_t size = 20LL << 20;
    for (int64_t n = 0; n < size; n += 4) w.Put("a:\r\n");
    w.Put("\r\nbody text\r\n");
}

void FoldedSubject(const std::string& path) {
    TWriter w(path);
    w.Put("From: a@example.org\r\nSubject: start\r\n");
    const std::string fold = "\t" + std::string(76, 's') + "\r\n";
    for (int64_t n = 0; n < 100000000; n += int64_t(fold.size())) w.Put(fold);
    w.Put("To: b@example.org\r\n\r\nbody text\r\n");
}

// BinHex body: intro line and the hextets between colons, 64 per line.
class TBinHexWriter {
public:
    explicit TBinHexWriter(TWriter& AW) : W(AW) {
        W.Put("(This file must be converted with BinHex 4.0)\r\n:");
        Col = 1;
    }
    void Byte(uint8_t b) {
        Acc = (Acc << 8) | b;
        Bits += 8;
        while (Bits >= 6) {
            Bits -= 6;
            Char(kAlphabet[(Acc >> Bits) & 63]);
        }
    }
    // A byte of the run-length stream that stands for itself.
    void Literal(uint8_t b) {
        Byte(b);
        if (b == 0x90) Byte(0);
    }
    void End() {
        if (Bits > 0) Char(kAlphabet[(Acc << (6 - Bits)) & 63]);
        Bits = 0;
        Line += ':';
        W.Put(Line + "\r\n");
        Line.clear();
    }

private:
    void Char(char c) {
        Line += c;
        if (++Col == 64) {
            W.Put(Line + "\r\n");
            Line.clear();
            Col = 0;
        }
    }
    static constexpr const char* kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    TWriter& W;
    uint32_t Acc = 0;
    int Bits = 0;
    int Col = 0;
    std::string Line;
};

// Header of name, type, creator, flags, fork lengths and its CRC.
std::vector<uint8_t> BinHexHeader(uint32_t dataLength, uint32_t resourceLength) {
    std::vector<uint8_t> h = {7, 'B', 'I', 'G', '.', 'B', 'I', 'N', 0, 'T', 'E', 'X', 'T', 'T', 'T', 'X', 'T', 0, 0};
    for (uint32_t v : {dataLength, resourceLength})
        for (int s = 24; s >= 0; s -= 8) h.push_back(uint8_t(v >> s));
    TMemoryStream m;
    m.WriteBuffer(h.data(), int64_t(h.size()));
    uint16_t crc = BinHexCrcOfRange(&m, 0, m.GetSize());
    h.push_back(uint8_t(crc >> 8));
    h.push_back(uint8_t(crc));
    return h;
}

void MailHead(TWriter& w) {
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
        TWriter w(path);
        MailHead(w);
        TBinHexWriter b(w);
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
    Note(std::to_string(m.Headers->Count()) + " header items, " + std::to_string(m.MimeParts->GetCount()) +
         " parts, subject " + std::to_string(m.Subject.size()) + " bytes");
}

void Walk(TWkMimeEntity* e, const std::string& scratch, int depth, int& n) {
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

int Child(const std::string& step, const std::string& mail, const std::string& scratch) {
    auto t0 = std::chrono::steady_clock::now();
    if (step == "fetch")
        Fetch(mail, scratch);
    else
        Show(mail, scratch);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double peak = PeakMb();
    std::printf("  %-6s %7.2f s  peak %7.1f MB  %s  %s\n", step.c_str(), s, peak,
                s < 2.0 && peak < 300.0 ? "ok  " : "OVER", Notes.c_str());
    return 0;
}

void RunChild(const std::string& self, const std::string& step, const std::string& mail, const std::string& scratch) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execl(self.c_str(), self.c_str(), "--child", step.c_str(), mail.c_str(), scratch.c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("  %-6s failed (status %d)\n", step.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child") return Child(argv[2], argv[3], argv[4]);

    std::string scratch;
    if (argc > 1) {
        scratch = argv[1];
    } else {
        char tmpl[] = "/tmp/bench_hostile_XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        scratch = tmpl;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;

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
        std::string mail = scratch + "/mail.eml";
        c.Make(mail);
        std::ifstream f(mail, std::ios::binary | std::ios::ate);
        std::printf("%s (%.1f MB)\n", c.Name, double(f.tellg()) / 1e6);
        for (const char* step : {"fetch", "show"}) RunChild(self, step, mail, scratch);
    }
    if (argc <= 1) std::filesystem::remove_all(scratch);
    return 0;
}
