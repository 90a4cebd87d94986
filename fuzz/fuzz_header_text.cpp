// libFuzzer target: the application's header-text routines on arbitrary bytes (the first
// encoded word of a subject or sender, the Danish date form, the attachment-name rule, the
// search and the two small decoders they use).
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "HeaderText.h"

namespace {

const char* const MonthNames[] = {"Januar", "Februar", "Marts",     "April",   "Maj",      "Juni",
                                  "Juli",   "August",  "September", "Oktober", "November", "December"};

bool SameNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = x - 'a' + 'A';
        if (y >= 'a' && y <= 'z') y = y - 'a' + 'A';
        if (x != y) return false;
    }
    return true;
}

char* Copy(const std::string& s) {
    char* p = static_cast<char*>(std::calloc(s.size() + 1, 1));
    if (!p) std::abort();
    std::memcpy(p, s.data(), s.size());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = fuzz::Bytes(data, size);
    const std::string text(in.c_str());  // the routines see the text up to its first NUL

    // Display text of a subject or a sender; the buffer routine on the same text.
    AnsiString shown = PrepareHeaderText(in);
    FUZZ_CHECK(shown.find('\0') == AnsiString::npos);
    if (text.find("=?") == std::string::npos) {
        // Nothing to decode: only blanks for underscores and a trailing CR LF cut.
        std::string expect = text;
        for (char& c : expect)
            if (c == '_') c = ' ';
        if (expect.size() >= 2 && expect[expect.size() - 2] == '\r') expect.resize(expect.size() - 2);
        FUZZ_CHECK(shown == expect);
    }
    std::free(DecodeHeaderWord(Copy(text)));

    // Attachment names: never longer than 99, never a character a file name must not carry,
    // nor a control character (those become "_").
    AnsiString name = AttachmentName(in);
    FUZZ_CHECK(name.size() <= 99);
    FUZZ_CHECK(name.find_first_of("\t:*\"?<>|\\/,", 0, 11) == AnsiString::npos);
    for (unsigned char c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7F);

    // Dates: day, ". ", a month of the table, " ", year; never raises.
    AnsiString date = FormatMailDate(in);
    size_t dot = date.find(". ");
    FUZZ_CHECK(dot != AnsiString::npos);
    size_t blank = date.find(' ', dot + 2);
    FUZZ_CHECK(blank != AnsiString::npos);
    bool known = false;
    for (const char* m : MonthNames) known = known || date.substr(dot + 2, blank - dot - 2) == m;
    FUZZ_CHECK(known);

    // Search: the place found matches, ignoring ASCII case, and none comes earlier.
    size_t half = text.size() / 2;
    std::string hay = text.substr(0, half), needle = text.substr(half, 4);
    const char* at = FindNoCase(hay.c_str(), needle.c_str());
    if (at) {
        FUZZ_CHECK(at >= hay.c_str() && size_t(at - hay.c_str()) + needle.size() <= hay.size());
        FUZZ_CHECK(SameNoCase(at, needle.c_str(), needle.size()));
        for (const char* p = hay.c_str(); p < at; ++p) FUZZ_CHECK(!SameNoCase(p, needle.c_str(), needle.size()));
    } else if (needle.size() <= hay.size()) {
        for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
            FUZZ_CHECK(!SameNoCase(hay.c_str() + i, needle.c_str(), needle.size()));
    }

    CQPUtils qp;
    std::free(qp.Decode(text.c_str()));
    CBase64Utils b64;
    std::free(b64.Decode(text.c_str(), size ? int(data[0]) * 64 : 0));
    // Pieces: never empty, never holding the delimiter, and in order they make up the text
    // less the delimiters.
    const std::string delim = in.substr(0, size % 3);
    TStringList pieces;
    SplitString(in.substr(delim.size()), delim, &pieces);
    std::string joined, rest = in.substr(delim.size()), stripped;
    for (int i = 0; i < pieces.Count(); ++i) {
        FUZZ_CHECK(!pieces[i].empty());
        FUZZ_CHECK(delim.empty() || pieces[i].find(delim) == std::string::npos);
        joined += pieces[i];
    }
    if (!delim.empty()) {
        for (size_t p = 0;;) {
            size_t at = rest.find(delim, p);
            stripped += rest.substr(p, at == std::string::npos ? std::string::npos : at - p);
            if (at == std::string::npos) break;
            p = at + delim.size();
        }
    } else {
        stripped = rest;
    }
    FUZZ_CHECK(joined == stripped);
    return 0;
}
