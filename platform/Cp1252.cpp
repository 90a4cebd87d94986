/*
 * Converts between Windows-1252 bytes and UTF-8. Decoding maps each byte through the 0x80-0x9F
 * table and encodes it with AppendUtf8. Encoding reads one well-formed sequence at a time with
 * ReadUtf8 and maps its code point back with Cp1252Byte. TCp1252Rules decides what happens to
 * unmapped characters, the open bytes and malformed input.
 */
#include "Cp1252.h"

namespace {
// Bytes 0x80-0x9F; the open ones hold the C1 control of the same number.
const char32_t High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                           0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                           0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

char32_t Cp1252Char(unsigned char Byte) { return Byte >= 0x80 && Byte < 0xA0 ? High[Byte - 0x80] : char32_t(Byte); }

size_t ReadUtf8(const char* Text, size_t Size, char32_t& Char) {
    if (Size == 0) return 0;
    const unsigned char b = (unsigned char)Text[0];
    if (b < 0x80) {
        Char = b;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 up would pass
    // U+10FFFF, so they give 0. For example, C3 A9 gives n = 2 and c = 0x03, and then (0x03 << 6)
    // | 0x29 = 0xE9.
    const size_t n = b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (n == 0 || n > Size) return 0;
    char32_t c = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char t = (unsigned char)Text[k];
        if ((t & 0xC0) != 0x80) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    // Catches the overlong forms the lead byte cannot rule out (E0 80 80 decodes to 0 < 0x800),
    // plus surrogates and, for four bytes, values past U+10FFFF.
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c < 0xE000)) return 0;
    Char = c;
    return n;
}

void AppendUtf8(AnsiString& Out, char32_t Char) {
    if (Char < 0x80) {
        Out += char(Char);
    } else if (Char < 0x800) {
        Out += char(0xC0 | (Char >> 6));
        Out += char(0x80 | (Char & 0x3F));
    } else if (Char < 0x10000) {
        Out += char(0xE0 | (Char >> 12));
        Out += char(0x80 | ((Char >> 6) & 0x3F));
        Out += char(0x80 | (Char & 0x3F));
    } else {
        Out += char(0xF0 | (Char >> 18));
        Out += char(0x80 | ((Char >> 12) & 0x3F));
        Out += char(0x80 | ((Char >> 6) & 0x3F));
        Out += char(0x80 | (Char & 0x3F));
    }
}

AnsiString Cp1252ToUtf8(const AnsiString& Bytes) {
    AnsiString out;
    for (unsigned char b : Bytes) AppendUtf8(out, Cp1252Char(b));
    return out;
}

char Cp1252Byte(char32_t Char, const TCp1252Rules& Rules) {
    // ASCII and U+00A0-U+00FF share their number with their byte.
    if (Char < 0x80 || (Char >= 0xA0 && Char <= 0xFF)) return char(Char);
    for (int k = 0; k < 32; ++k)
        if (High[k] == Char) return High[k] < 0xA0 && !Rules.OpenBytesAreC1 ? Rules.Lacking : char(0x80 + k);
    return Rules.Lacking;
}

AnsiString Utf8ToCp1252(const AnsiString& Utf8, const TCp1252Rules& Rules) {
    AnsiString out;
    for (size_t i = 0; i < Utf8.size();) {
        char32_t c = 0;
        const size_t n = ReadUtf8(Utf8.data() + i, Utf8.size() - i, c);
        if (n == 0) {
            // A bad byte is replaced or kept on its own, and the scan moves on by one byte so the
            // next lead byte can start a fresh sequence.
            out += Rules.KeepStrayBytes ? Utf8[i] : Rules.Lacking;
            ++i;
            continue;
        }
        out += Cp1252Byte(c, Rules);
        i += n;
    }
    return out;
}
