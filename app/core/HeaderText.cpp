#include "HeaderText.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char* NewBuffer(size_t size) {
    char* p = static_cast<char*>(std::calloc(size ? size : 1, 1));
    if (!p) throw std::bad_alloc();
    return p;
}

char* NewText(const std::string& s) {
    char* p = NewBuffer(s.size() + 1);
    std::memcpy(p, s.data(), s.size());
    return p;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The three bytes of a group of four base64 digits.
void PutGroup(char* out, size_t& o, unsigned bits) {
    out[o++] = char((bits >> 16) & 0xFF);
    out[o++] = char((bits >> 8) & 0xFF);
    out[o++] = char(bits & 0xFF);
}

// Attachment names are kept to 99 characters, the room the name buffer always had.
const size_t MaxAttachmentName = 99;

}  // namespace

char* FindNoCase(const char* Text, const char* Pattern) {
    if (!Text || !Pattern) return nullptr;
    std::string t(Text), p(Pattern);
    for (char& c : t) c = UpperChar(c);
    for (char& c : p) c = UpperChar(c);
    size_t at = t.find(p);
    return at == std::string::npos ? nullptr : const_cast<char*>(Text) + at;
}

char* CQPUtils::Decode(const char* Text) {
    size_t len = Text ? std::strlen(Text) : 0;
    char* out = NewBuffer(len + 1);
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = static_cast<unsigned char>(Text[i]);
        if (c != '=') {
            out[o++] = char(c);
            ++i;
            continue;
        }
        if (len - i - 1 < 2) {  // fewer than two characters after "="
            ErrorFlag = 1;
            break;
        }
        int hi = HexValue(static_cast<unsigned char>(Text[i + 1]));
        int lo = HexValue(static_cast<unsigned char>(Text[i + 2]));
        if (hi >= 0 && lo >= 0) {
            out[o++] = char(hi * 16 + lo);
            i += 3;
        } else if (Text[i + 1] == '\r' && Text[i + 2] == '\n') {
            i += 3;  // soft line break
        } else {
            ErrorFlag = 1;
            ++i;  // the "=" is dropped; what follows is ordinary text
        }
    }
    return out;
}

char* CBase64Utils::Decode(const char* Text, int Length) {
    size_t len = Text ? std::strlen(Text) : 0;
    if (Length < 0) Length = 0;
    if (size_t(Length) < len) len = size_t(Length);
    char* out = NewBuffer(len / 4 * 3 + 4);
    size_t o = 0;
    unsigned bits = 0;
    int count = 0;
    bool afterSkipped = false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(Text[i]);
        int v = Base64Value(c);
        if (v < 0) {
            if (c == '=' && !afterSkipped) break;  // padding ends the data
            if (c != '\r' && c != '\n') ErrorFlag = 1;
            afterSkipped = true;
            continue;
        }
        afterSkipped = false;
        bits = (bits << 6) | unsigned(v);
        if (++count == 4) {
            PutGroup(out, o, bits);
            bits = 0;
            count = 0;
        }
    }
    if (count > 0) {  // an incomplete group is completed with zero bits
        bits <<= 6 * (4 - count);
        PutGroup(out, o, bits);
    }
    return out;
}

char* DecodeHeaderWord(char* Buffer) {
    if (!Buffer) return nullptr;
    size_t len = std::strlen(Buffer);
    if (len >= 2 && Buffer[len - 2] == '\r') {
        Buffer[len - 2] = '\0';
        len -= 2;
    }
    char* start = Buffer;
    while (*start == ' ') ++start;
    char* word = std::strstr(start, "=?");
    if (!word) return Buffer;

    // Keep the text as it stands for an encoded word we cannot decode.
    std::string original(Buffer);
    std::string prefix(start, size_t(word - start));

    // End of the word: a "Q?=" (a Q text opening with an escape) moves it to the first "?="
    // after it; otherwise the first "?=" that does not overlap the "=?".
    char* end = nullptr;
    if (char* q = FindNoCase(word, "Q?=")) end = std::strstr(q + 3, "?=");
    if (!end) end = std::strstr(word + 2, "?=");
    std::string suffix;
    if (end) {
        suffix.assign(end + 2);
        *end = '\0';
    }

    char* decoded = nullptr;
    char* from = word;
    if (char* qq = FindNoCase(word, "?Q?")) {
        if (std::strlen(qq) < 4) return Buffer;
        CQPUtils qp;
        decoded = qp.Decode(qq + 3);
        from = qq + 3;
    }
    if (char* bb = FindNoCase(from, "?B?")) {
        if (std::strlen(bb) < 4) {
            std::free(decoded);
            return Buffer;
        }
        CBase64Utils b64;
        std::free(decoded);
        decoded = b64.Decode(bb + 3, int(std::strlen(bb + 3)));
    }
    if (!decoded) {
        // Neither Q nor B: the text is shown as it came (after the line-end rule).
        std::free(Buffer);
        return NewText(original);
    }
    std::string result = prefix + decoded + suffix;
    std::free(decoded);
    char* grown = static_cast<char*>(std::realloc(Buffer, result.size() + 1));
    if (!grown) {
        std::free(Buffer);
        throw std::bad_alloc();
    }
    std::memcpy(grown, result.c_str(), result.size() + 1);
    return grown;
}

AnsiString PrepareHeaderText(const AnsiString& Text) {
    // The text up to its first zero byte, taken whole (no 255-character cut).
    std::string t(Text.c_str());
    for (char& c : t)
        if (c == '_') c = ' ';
    char* buf = DecodeHeaderWord(NewText(t));
    AnsiString result(buf ? buf : "");
    std::free(buf);
    return result;
}

void SplitString(const AnsiString& Text, const AnsiString& Delimiter, TStringList* List) {
    if (!List) return;
    if (Delimiter.empty()) {
        if (!Text.empty()) List->Add(Text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t at = Text.find(Delimiter, pos);
        if (at == AnsiString::npos) break;
        if (at > pos) List->Add(Text.substr(pos, at - pos));
        pos = at + Delimiter.size();
    }
    if (pos < Text.size()) List->Add(Text.substr(pos));
}

void FormatMailDate(const AnsiString& DateText, AnsiString& Result) {
    static const char* const Keys[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    static const char* const Names[12] = {"Januar", "Februar", "Marts",     "April",   "Maj",      "Juni",
                                          "Juli",   "August",  "September", "Oktober", "November", "December"};
    AnsiString day = "01", month = "Januar", year = "2000";
    TStringList tokens;
    SplitString(DateText, " ", &tokens);
    int n = tokens.Count();
    if (n >= 3) {
        int dayIndex = n - 3;
        for (int i = 0; i <= n - 4; ++i)
            if (StrToIntDef(tokens[i], -1) != -1) {
                dayIndex = i;
                break;
            }
        int value;
        if (TryStrToInt(tokens[dayIndex], value)) day = Format("%02d", value);
        AnsiString m = UpperCase(tokens[dayIndex + 1]);
        for (int k = 0; k < 12; ++k)
            if (m == Keys[k]) {
                month = Names[k];
                break;
            }
        if (TryStrToInt(tokens[dayIndex + 2], value)) {
            if (value < 100) value += 2000;
            year = Format("%04d", value);
        }
    }
    Result = day + ". " + month + " " + year;
}

AnsiString FormatMailDate(const AnsiString& DateText) {
    AnsiString r;
    FormatMailDate(DateText, r);
    return r;
}

AnsiString AttachmentName(const AnsiString& ContentName) {
    AnsiString raw = ContentName;
    // Made a control character here, so that it ends as "_" like the others.
    for (char& c : raw)
        if (c == '\0') c = '\x01';
    char* buf = static_cast<char*>(std::calloc(raw.size() + 1, 1));
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, raw.data(), raw.size());
    buf = DecodeHeaderWord(buf);
    AnsiString name = buf ? AnsiString(buf) : AnsiString();
    std::free(buf);
    // Cut after decoding, so that a long encoded word still decodes, and keep a short
    // extension, so that the file still opens as what it is.
    if (name.size() > MaxAttachmentName) {
        AnsiString ext = ExtractFileExt(name);
        if (ext.size() >= 2 && ext.size() <= 10)
            name = name.substr(0, MaxAttachmentName - ext.size()) + ext;
        else
            name.resize(MaxAttachmentName);
    }
    for (char& c : name) {
        if (std::strchr("_\t:*\"?<>|\\/,", c)) c = ' ';
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    return name;
}
