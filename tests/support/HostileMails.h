// Large and hostile mails, written in pieces straight to a file: for the window tests of
// showing a mail and for the hostile-mail benchmark.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hostile {

// Writes in chunks, so the writer never holds a whole mail.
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

// CRC-16 of BinHex (the XMODEM CRC), continued from `crc`.
inline uint16_t Crc16(const uint8_t* p, size_t n, uint16_t crc = 0) {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(256);
        for (int i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i << 8);
            for (int b = 0; b < 8; ++b) c = uint16_t(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            t[size_t(i)] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

// CRC of `count` copies of one byte.
inline uint16_t Crc16Repeated(uint8_t byte, int64_t count) {
    uint8_t block[4096];
    for (uint8_t& b : block) b = byte;
    uint16_t crc = 0;
    for (; count > 0; count -= int64_t(sizeof block))
        crc = Crc16(block, size_t(count < int64_t(sizeof block) ? count : int64_t(sizeof block)), crc);
    return crc;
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
            Char(Alphabet[(Acc >> Bits) & 63]);
        }
    }
    // A byte of the run-length stream that stands for itself.
    void Literal(uint8_t b) {
        Byte(b);
        if (b == 0x90) Byte(0);
    }
    // `count` copies of `byte` (not 0x90) in runs of `run` bytes (3 to 255).
    void Repeated(uint8_t byte, int64_t count, int run) {
        if (count <= 0) return;
        Literal(byte);
        for (--count; count >= run - 1; count -= run - 1) {
            Byte(0x90);
            Byte(uint8_t(run));
        }
        if (count > 0) {
            Byte(0x90);
            Byte(uint8_t(count + 1));
        }
    }
    void End() {
        if (Bits > 0) Char(Alphabet[(Acc << (6 - Bits)) & 63]);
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
    static constexpr const char* Alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    TWriter& W;
    uint32_t Acc = 0;
    int Bits = 0;
    int Col = 0;
    std::string Line;
};

// Header of name, type, creator, flags, fork lengths and its CRC.
inline std::vector<uint8_t> BinHexHeader(uint32_t dataLength, uint32_t resourceLength) {
    std::vector<uint8_t> h = {7, 'B', 'I', 'G', '.', 'B', 'I', 'N', 0, 'T', 'E', 'X', 'T', 'T', 'T', 'X', 'T', 0, 0};
    for (uint32_t v : {dataLength, resourceLength})
        for (int s = 24; s >= 0; s -= 8) h.push_back(uint8_t(v >> s));
    uint16_t crc = Crc16(h.data(), h.size());
    h.push_back(uint8_t(crc >> 8));
    h.push_back(uint8_t(crc));
    return h;
}

// A whole valid BinHex body of `count` copies of `byte`, in runs of `run`.
inline void BinHexRepeated(TWriter& w, uint8_t byte, int64_t count, int run) {
    TBinHexWriter b(w);
    for (uint8_t c : BinHexHeader(uint32_t(count), 0)) b.Literal(c);
    b.Repeated(byte, count, run);
    const uint16_t crc = Crc16Repeated(byte, count);
    for (uint8_t c : {uint8_t(crc >> 8), uint8_t(crc), uint8_t(0), uint8_t(0)}) b.Literal(c);
    b.End();
}

const char* const MailHead =
    "From: a@example.org\r\nSubject: stor\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
// The small attachment beside each hostile part.
const char* const SmallAttachment =
    "--B\r\nContent-Type: application/octet-stream; name=\"lille.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment\r\n\r\naGVq\r\n--B--\r\n";

// A part of `type` whose BinHex body expands to `count` copies of `byte` (runs of `run`: 255
// gives about 95 times the text, 40 about 14 times), then the small attachment.
inline void BinHexPartMail(const std::string& path, const std::string& type, uint8_t byte, int64_t count, int run) {
    TWriter w(path);
    w.Put(MailHead);
    w.Put("--B\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: binhex\r\n\r\n");
    BinHexRepeated(w, byte, count, run);
    w.Put(SmallAttachment);
}

// An 8-bit text of "x" and a lone CR, `count` times, on one line of the file.
inline void LoneCrMail(const std::string& path, int64_t count) {
    TWriter w(path);
    w.Put(MailHead);
    w.Put("--B\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
    for (int64_t i = 0; i < count; ++i) w.Put("x\r");
    w.Put("\r\n");
    w.Put(SmallAttachment);
}

// A plain text of about `bytes` bytes in numbered lines of 76 characters.
inline void PlainTextMail(const std::string& path, int64_t bytes) {
    TWriter w(path);
    w.Put(MailHead);
    w.Put("--B\r\nContent-Type: text/plain\r\n\r\n");
    char line[80];
    for (int64_t n = 0, i = 0; n < bytes; n += 78, ++i) {
        std::snprintf(line, sizeof line, "%08lld %s\r\n", (long long)i, std::string(67, 't').c_str());
        w.Put(line);
    }
    w.Put(SmallAttachment);
}

// A text part of `type` with the transfer encoding `cte`: the line `first`, then `count`
// copies of `unit`, written a block at a time; then the small attachment.
inline void RepeatedTextMail(const std::string& path, const std::string& type, const std::string& cte,
                             const std::string& first, const std::string& unit, int64_t count) {
    TWriter w(path);
    w.Put(MailHead);
    w.Put("--B\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" + first);
    w.Flush();
    const int64_t perBlock = std::max<int64_t>(1, (int64_t(1) << 20) / int64_t(unit.size()));
    std::string block;
    for (int64_t i = 0; i < perBlock; ++i) block += unit;
    for (int64_t left = count; left > 0; left -= perBlock)
        std::fwrite(block.data(), 1, size_t(std::min(left, perBlock)) * unit.size(), w.F);
    w.Put("\r\n");
    w.Put(SmallAttachment);
}

}  // namespace hostile
