// How the client reads one line of a reply: the status line, the end of a
// multi-line body and a dot-stuffed text line.
#include <gtest/gtest.h>

#include "WkPop3.h"

namespace {

struct StatusCase {
    const char* line;
    TWkPop3ReplyKind kind;
    const char* code;
    const char* text;
};

const StatusCase StatusLines[] = {
    {"+OK", pkOk, "+OK", ""},
    {"+OK ready", pkOk, "+OK", "ready"},
    {"+OK 2 320", pkOk, "+OK", "2 320"},
    {"+OKAY", pkOk, "+OK", "Y"},
    {"-ERR", pkErr, "-ERR", ""},
    {"-ERR no such message", pkErr, "-ERR", "no such message"},
    // Neither kind: a reply where one is due ends the session.
    {"", pkNoStatus, "000", "Empty"},
    {"+ go on", pkNoStatus, "+ g", " on"},
    {"+ok lower case", pkNoStatus, "+ok", "lower case"},
    {"-NO way", pkNoStatus, "-NO ", "ay"},
    {"-ER", pkNoStatus, "-ER", ""},
    {"220 smtp.example ESMTP", pkNoStatus, "000", "Unknown response"},
    {"SSH-2.0-OpenSSH", pkNoStatus, "000", "Unknown response"},
    {" +OK", pkNoStatus, "000", "Unknown response"},
    {".", pkNoStatus, "000", "Unknown response"},
};

TEST(Pop3Replies, StatusLineKindCodeAndText) {
    for (const StatusCase& c : StatusLines) {
        SCOPED_TRACE(c.line);
        const TWkPop3ReplyLine r = ClassifyPop3Reply(c.line);
        EXPECT_EQ(r.Kind, c.kind);
        EXPECT_EQ(r.Code, c.code);
        EXPECT_EQ(r.Text, c.text);
    }
}

struct BodyCase {
    const char* line;
    bool end;
    const char* text;  // unstuffed
};

const BodyCase BodyLines[] = {
    {".", true, ""},           {"..", false, "."},  {"...", false, ".."}, {".hidden", false, "hidden"}, {"", false, ""},
    {"plain", false, "plain"}, {" .", false, " ."}, {". ", false, " "},   {"a.", false, "a."},
};

TEST(Pop3Replies, EndOfBodyAndUnstuffing) {
    for (const BodyCase& c : BodyLines) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(IsPop3EndOfBody(c.line), c.end);
        if (!c.end) {
            EXPECT_EQ(std::string(UnstuffPop3Line(c.line)), c.text);
        }
    }
}

}  // namespace
