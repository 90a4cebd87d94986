// Message reading throughput: LoadFromFile (which decodes) of a generated 20 MiB
// message holding one base64 attachment, and of a generated mixed corpus of 2,000
// messages (quoted-printable text, a quarter with a 50 KB base64 attachment).
// Prints MB/s (the "MB" rate: 10^6 bytes of message text per second) and, measured in a child
// process per workload, the memory the decoded message holds.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "WkMsg.h"

namespace {

// Generate sets these once, before any probe or benchmark runs. The benchmarks and Cleanup read
// them.
std::string gDir;
std::string gBigFile;
std::vector<std::string> gCorpus;
int64_t gBigSize = 0;
int64_t gCorpusSize = 0;

const char B64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with a CRLF after every 76 characters, as in a MIME body. Full 3-byte groups
// become four characters. A one-byte tail gives two characters and "==", and a two-byte tail gives
// three and "=".
void AppendBase64(std::string& out, const std::string& data) {
    size_t line = 0;
    size_t i = 0;
    auto put = [&](char c) {
        out += c;
        // put counts characters on the current line across groups, so breaks fall every 76
        // characters regardless of group boundaries.
        if (++line == 76) {
            out += "\r\n";
            line = 0;
        }
    };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
        put(B64Chars[v >> 18]);
        put(B64Chars[(v >> 12) & 63]);
        put(B64Chars[(v >> 6) & 63]);
        put(B64Chars[v & 63]);
    }
    if (i < data.size()) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
        put(B64Chars[v >> 18]);
        put(B64Chars[(v >> 12) & 63]);
        put(i + 1 < data.size() ? B64Chars[(v >> 6) & 63] : '=');
        put('=');
    }
    // Closes a final partial line. When the length is a multiple of 76, the body already ends with
    // CRLF.
    if (line) out += "\r\n";
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng() & 0xFF);
    return s;
}

// Danish-looking text as quoted-printable lines of at most 76 characters.
void AppendQuotedText(std::string& out, std::mt19937& rng, size_t bytes) {
    static const char* words[] = {"hej",    "med",  "dig",      "vi",  "ses", "i",  "morgen", "k=E6re", "venner",
                                  "m=F8de", "p=E5", "kontoret", "kl.", "10",  "og", "s=E5",   "videre"};
    // Words are joined by spaces. When the next word would push the line past 75 characters, the
    // line is emitted with a soft break "=\r\n", so no encoded line exceeds 76.
    std::string line;
    size_t written = 0;
    while (written < bytes) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        if (line.size() + std::strlen(w) + 1 > 75) {
            out += line + "=\r\n";
            // Only emitted lines are counted, so the output reaches at least the requested bytes,
            // plus the open line appended after the loop. About one break in five adds an empty
            // line as a paragraph.
            written += line.size() + 3;
            line.clear();
            if (rng() % 5 == 0) {
                out += "\r\n";
                written += 2;
            }
        }
        if (!line.empty()) line += ' ';
        line += w;
    }
    out += line + "\r\n";
}

// Builds headers with a fixed set of fields. n and two random numbers vary the Return-Path,
// Received id, Message-ID and encoded-word Subject. multipart selects multipart/mixed with the
// boundary Message uses; otherwise the message is one quoted-printable text part.
std::string Headers(std::mt19937& rng, int n, bool multipart) {
    std::string h;
    h += "Return-Path: <sender" + std::to_string(n) + "@example.org>\r\n";
    h += "Received: from mail.example.org (mail.example.org [192.0.2.1])\r\n\tby mx.example.net with ESMTP id " +
         std::to_string(rng()) + "\r\n\tfor <bob@example.net>; Mon, 14 Dec 2026 10:00:00 +0100\r\n";
    h += "Received: from client by mail.example.org; Mon, 14 Dec 2026 09:59:58 +0100\r\n";
    h += "Message-ID: <" + std::to_string(rng()) + "@example.org>\r\n";
    h += "From: \"Anna Andersen\" <anna@example.org>\r\n";
    h += "To: bob@example.net, carl@example.net\r\n";
    h += "Subject: =?iso-8859-1?q?M=F8de_nummer_" + std::to_string(n) + "?=\r\n";
    h += "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n";
    h += "X-Mailer: Generator 1.0\r\n";
    h += "MIME-Version: 1.0\r\n";
    if (multipart)
        h += "Content-Type: multipart/mixed;\r\n\tboundary=\"----=_NextPart_000_0001_01C2A9C6\"\r\n";
    else
        h += "Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n";
    h += "\r\n";
    return h;
}

std::string Message(std::mt19937& rng, int n, size_t textBytes, size_t attachBytes) {
    // Any attachment size above zero makes two parts: quoted-printable text, then a base64
    // octet-stream, closed by the final boundary with trailing "--". b must match the boundary
    // written by Headers.
    bool multipart = attachBytes > 0;
    std::string m = Headers(rng, n, multipart);
    if (!multipart) {
        AppendQuotedText(m, rng, textBytes);
        return m;
    }
    const std::string b = "----=_NextPart_000_0001_01C2A9C6";
    m += "This is a multi-part message in MIME format.\r\n\r\n--" + b + "\r\n";
    m += "Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    AppendQuotedText(m, rng, textBytes);
    m += "\r\n--" + b + "\r\n";
    m += "Content-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n";
    AppendBase64(m, RandomBytes(rng, attachBytes));
    m += "\r\n--" + b + "--\r\n";
    return m;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

void Generate() {
    char tmpl[] = "/tmp/vellumo_bench_decodeXXXXXX";
    gDir = mkdtemp(tmpl);
    // A fixed seed makes every run generate the same bytes, so results compare across runs.
    std::mt19937 rng(20261214);
    // 20 MiB of message text: 3/4 of the encoded size is raw content.
    const size_t target = 20u << 20;
    // The attachment size is chosen so the message lands near 20 MiB. (20,971,520 − 4000) / 4 × 3
    // = 15,725,640, and scaling by 76/78 for the CRLF every 76 characters gives 15,322,418 raw
    // bytes. Base64 turns that into about 20.97 million characters with line breaks.
    std::string big = Message(rng, 0, 2000, (target - 4000) / 4 * 3 * 76 / 78);
    gBigFile = gDir + "/big.eml";
    WriteFile(gBigFile, big);
    gBigSize = int64_t(big.size());
    for (int i = 0; i < 2000; ++i) {
        size_t text = 1000 + rng() % 5000;
        // Every fourth message (500 of 2,000) carries a 50,000-byte attachment. Text sizes range
        // from 1,000 to 5,999 bytes.
        size_t attach = i % 4 == 0 ? 50000 : 0;
        std::string m = Message(rng, i, text, attach);
        std::string path = gDir + "/m" + std::to_string(i) + ".eml";
        WriteFile(path, m);
        gCorpus.push_back(path);
        gCorpusSize += int64_t(m.size());
    }
}

void Cleanup() {
    // Removes only the files Generate made, then the folder. rmdir fails if anything else was left
    // in it.
    for (const auto& p : gCorpus) unlink(p.c_str());
    unlink(gBigFile.c_str());
    rmdir(gDir.c_str());
}

// Sums body sizes over the entity and all its parts, recursively, as the measure of decoded
// content.
int64_t BodyBytes(TWkMimeEntity* e) {
    int64_t n = e->Body->GetSize();
    for (int i = 0; i < e->MimeParts->GetCount(); ++i) n += BodyBytes(e->MimeParts->GetPart(i));
    return n;
}

// Returns the kB value of the last line in /proc/self/status that starts with key. It returns -1
// if the file cannot be opened or no line matches. atol skips the spaces after the key and stops
// at the unit.
long StatusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t k = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, k) == 0) v = std::atol(line + k);
    std::fclose(f);
    return v;
}

// In a child process, so that nothing else lives in its heap: loads every file once
// (one message object, as the application does) and reports the anonymous memory
// held at the largest message against the decoded bodies' size.
void MemoryProbe(const char* what, const std::vector<std::string>& files) {
    int fds[2];
    // The result crosses the pipe as one line of text. The parent reads up to 511 bytes, waits for
    // the child and prints the line.
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Baseline anonymous resident memory, taken before the message object exists. Each load's
        // extra memory is measured against it in kB and converted to bytes.
        long base = StatusKb("RssAnon:");
        long worstExtra = 0;
        int64_t worstBodies = 0;
        {
            TWkMailMessage m;
            for (const auto& f : files) {
                m.LoadFromFile(f);
                long extra = (StatusKb("RssAnon:") - base) * 1024;
                int64_t bodies = BodyBytes(&m);
                // Only the load with the largest decoded bodies is reported, pairing its memory
                // with its body size. On equal sizes the first load is kept.
                if (bodies > worstBodies) {
                    worstBodies = bodies;
                    worstExtra = extra;
                }
            }
        }
        // The message object is already destroyed here. VmHWM is the process's peak resident size,
        // mapped files included.
        char buf[256];
        int n = std::snprintf(buf, sizeof buf,
                              "%-14s largest decoded bodies %.2f MB, anonymous memory held %.2f MB (%.1f %%), "
                              "peak resident incl. mapped file %.2f MB\n",
                              what, worstBodies / 1e6, worstExtra / 1e6,
                              worstBodies ? 100.0 * double(worstExtra) / double(worstBodies) : 0.0,
                              StatusKb("VmHWM:") / 1e3);
        // _exit ends the child without exit handlers or static destructors running in its copy of
        // the parent.
        if (write(fds[1], buf, size_t(n)) < 0) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (n > 0) {
        buf[n] = 0;
        std::fputs(buf, stdout);
    }
}

// Besides bytes per second, this adds an "MB" counter of bytes per iteration in millions. The
// iteration-invariant rate flag multiplies it by the iterations and divides by the time, giving
// decimal MB per second.
void SetRate(benchmark::State& state, int64_t bytesPerIteration) {
    state.SetBytesProcessed(int64_t(state.iterations()) * bytesPerIteration);
    state.counters["MB"] =
        benchmark::Counter(double(bytesPerIteration) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoadDecode20MiB(benchmark::State& state) {
    for (auto _ : state) {
        TWkMailMessage m;
        m.LoadFromFile(gBigFile);
        // A correct load of the big message has two parts, the text and the attachment. Anything
        // else marks the run as failed.
        if (m.MimeParts->GetCount() != 2) state.SkipWithError("decoded wrongly");
        benchmark::DoNotOptimize(m.MimeParts);
    }
    SetRate(state, gBigSize);
}
BENCHMARK(BM_LoadDecode20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadDecodeCorpus(benchmark::State& state) {
    // One message object is reused for every file, as in MemoryProbe, so each load replaces the
    // previous content.
    TWkMailMessage m;
    for (auto _ : state) {
        for (const auto& f : gCorpus) {
            m.LoadFromFile(f);
            benchmark::DoNotOptimize(m.MimeParts);
        }
    }
    SetRate(state, gCorpusSize);
}
BENCHMARK(BM_LoadDecodeCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The files and both probes come before the benchmark library starts. The probes therefore
    // fork with no benchmark running, and their lines print ahead of the results.
    Generate();
    std::printf("20 MiB message: %.2f MB; corpus: %zu messages, %.2f MB\n", gBigSize / 1e6, gCorpus.size(),
                gCorpusSize / 1e6);
    MemoryProbe("20 MiB message", {gBigFile});
    MemoryProbe("corpus", gCorpus);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs only after all benchmarks, so an early exit leaves the files behind.
    Cleanup();
    return 0;
}
