// The pure functions of the SMTP client: texts, reply codes, the address check,
// the address extraction and the debug-log lines.
#include <gtest/gtest.h>

#include "WkSmtp.h"

using C = TWkCustomSmtpClient;

// The streamed int(s) names a failing state by its number, since the texts alone may be close to
// each other.
TEST(SmtpTexts, StateAndTaskTexts) {
    const std::pair<TWkSmtpStates, const char*> states[] = {{ssNoOp, "No operation"},
                                                            {ssConnect, "Connecting"},
                                                            {ssEhlo, "Logging on with EHLO"},
                                                            {ssHelo, "Logging on with HELO"},
                                                            {ssMailFrom, "Sending sender's info"},
                                                            {ssRcptTo, "Sending MailTo info"},
                                                            {ssRcptCC, "Sending CC info"},
                                                            {ssRcptBcc, "Sending BCC info"},
                                                            {ssData, "Sending Data"},
                                                            {ssRSet, "Resetting server"},
                                                            {ssHelp, "Help"},
                                                            {ssSendEnvelope, "Sending Envelope"},
                                                            {ssSendMessage, "Sending Message"},
                                                            {ssSpecial, "Sending special command"},
                                                            {ssQuit, "Quit"},
                                                            {ssAuthLogin, "Requesting authentication"},
                                                            {ssAuthUser, "Authenticating username"},
                                                            {ssAuthPass, "Authenticating password"}};
    for (auto& [s, text] : states) EXPECT_EQ(C::StateToStr(s), text) << int(s);
    // The last state keeps the value 17, so inserting or reordering states before it fails here
    // even when every text above still matches.
    EXPECT_EQ(int(ssAuthPass), 17);
    // stError is the one task whose text is a whole sentence rather than a short label.
    EXPECT_EQ(C::TaskToStr(stNoTask), "None");
    EXPECT_EQ(C::TaskToStr(stLogon), "Logging on");
    EXPECT_EQ(C::TaskToStr(stSendMail), "Sending mail");
    EXPECT_EQ(C::TaskToStr(stError), "An error has occured during this task.");
}

// The hundreds digit picks the class (2 Success, 4 Transient, 5 Persistent) and the last two
// digits pick the subcode text. For example, 552 reads as "Persistent" from 5 and "Syntax error"
// from 52. A class digit with an unlisted rest, as in 290 or 200, gives "<class>, Unknown
// subcode". A hundreds digit other than 2, 4 or 5, as in 99, 150, 354 or 699, gives "Unknown
// response code" without throwing.
TEST(SmtpTexts, ResultMsg) {
    const std::pair<int, const char*> cases[] = {
        {99, "Unknown response code"},
        {354, "Unknown response code"},
        {150, "Unknown response code"},
        {699, "Unknown response code"},
        {550, "Persistent, Other or undefined protocol status"},
        {552, "Persistent, Syntax error"},
        {250, "Success, Other or undefined protocol status"},
        {421, "Transient, Mailbox disabled, not accepting messages"},
        {290, "Success, Unknown subcode"},
        {599, "Persistent, Unknown subcode"},
        {200, "Success, Unknown subcode"},
        {218, "Success, Bad sender's system address"},
        {219, "Success, Unknown subcode"},
        {223, "Success, Message length exceeds administrative limit."},
        {447, "Transient, Delivery time expired"},
        {448, "Transient, Unknown subcode"},
        {577, "Persistent, Message integrity failure"},
        {565, "Persistent, Conversion failed"},
        {534, "Persistent, Message too big for system"},
    };
    for (auto& [code, text] : cases) EXPECT_EQ(C::ResultMsg(code), text) << code;
    // 98, 0, -5 and 1000 must throw rather than return a text. ADD_FAILURE marks the case where
    // ResultMsg returns normally.
    for (int bad : {98, 0, -5, 1000}) {
        try {
            C::ResultMsg(bad);
            ADD_FAILURE() << bad;
        } catch (const EWkBaseException& e) {
            EXPECT_STREQ(e.what(), "Invalid response code");
        }
    }
}

// The cases show the check: exactly one at-sign, not in first place, and a full stop at least two
// places after it somewhere. That is why "bob@.com" fails but "a@.b.c" and "b@x." pass. The text
// is not trimmed and display names are not parsed, so a leading blank or "Bob <...>" still passes.
TEST(SmtpTexts, IsValidAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"bob@example.com", true},
        {"@example.com", false},          // at-sign first
        {"bob@ex@ample.com", false},      // two at-signs
        {"bob@.com", false},              // only full stop right after the at-sign
        {"bob@example", false},           // no full stop after it
        {"bob.smith@example", false},     // the full stop is before it
        {"bob@ex.", true},                // ends in a full stop two places on
        {" bob@example.com", true},       // leading blank passes
        {"Bob <bob@example.com>", true},  // display name passes
        {"a@.b.c", true},
        {"", false},
        {"b@x.", true},
    };
    // The input is printed in quotes so a leading blank or an empty entry shows in the failure
    // message.
    for (auto& [text, ok] : cases) EXPECT_EQ(C::IsValidAddress(text), ok) << '"' << text << '"';
}

TEST(SmtpTexts, ExtractAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bob Smith <bob@example.com>", "<bob@example.com>"},
        {"bob@example.com", "<bob@example.com>"},
        {"bob@example.com (Bob)", "<bob@example.com>"},
        {"<bob@example.com>", "<bob@example.com>"},
        {"Bob <bob@example.com", ""},  // no ">" after the "<"
        {"", ""},
        {" bob@example.com", ""},  // cut before the leading blank
        {"<a b>", "<a>"},
        {"x <a@b.c> <d@e.f>", "<a@b.c>"},
        {"a@b.c>", "<a@b.c>"},
        // A line break cannot carry a second command.
        {"a@b.c\r\nRSET", "<a@b.c>"},
    };
    for (auto& [text, addr] : cases) EXPECT_EQ(C::ExtractAddress(text), addr) << '"' << text << '"';
}

// One reader of a recipient entry: the address RCPT TO sends and the To: text that names it, or
// a refusal. Plain entries go into To: as typed; a name that would read as more addresses, a
// group or a route goes quoted, one beyond ASCII as an encoded word.
TEST(SmtpTexts, ReadRecipient) {
    // Text is only compared for accepted entries.
    struct Case {
        const char* Entry;
        const char* Address;  // nullptr: refused
        const char* Text;
    };
    // The accepted entries show how names are quoted. A comma, colon, at-sign or quote makes the
    // name quoted, with backslash and quote escaped. A control byte becomes a blank, and bytes
    // beyond ASCII become a windows-1252 Q encoded word. The refusals cover a second address,
    // trailing words, a parenthesised comment, an unclosed or empty bracket, bytes beyond ASCII in
    // the address itself, no full stop after the at-sign, plain words and empty input.
    const Case cases[] = {
        {"bob@vellumo.test", "bob@vellumo.test", "bob@vellumo.test"},
        {"Bob Tester <bob@vellumo.test>", "bob@vellumo.test", "Bob Tester <bob@vellumo.test>"},
        {"Bob<bob@vellumo.test>", "bob@vellumo.test", "Bob<bob@vellumo.test>"},
        {"<bob@vellumo.test>", "bob@vellumo.test", "<bob@vellumo.test>"},
        {" bob@vellumo.test ", "bob@vellumo.test", "bob@vellumo.test"},  // "a; b" as people type it
        {"Efternavn, Alice <alice@vellumo.test>", "alice@vellumo.test", "\"Efternavn, Alice\" <alice@vellumo.test>"},
        {"\"Efternavn, Alice\" <alice@vellumo.test>", "alice@vellumo.test",
         "\"Efternavn, Alice\" <alice@vellumo.test>"},
        {"Salg: Alice <alice@vellumo.test>", "alice@vellumo.test", "\"Salg: Alice\" <alice@vellumo.test>"},
        {"back\\slash <a@vellumo.test>", "a@vellumo.test", "\"back\\\\slash\" <a@vellumo.test>"},
        {"J. \"Jo\" Smith <j@vellumo.test>", "j@vellumo.test", "\"J. \\\"Jo\\\" Smith\" <j@vellumo.test>"},
        {"S\xF8ren \xC6"
         "ble <s@vellumo.test>",
         "s@vellumo.test", "=?windows-1252?Q?S=F8ren_=C6ble?= <s@vellumo.test>"},
        {"alice@vellumo.test <bob@vellumo.test>", "bob@vellumo.test", "\"alice@vellumo.test\" <bob@vellumo.test>"},
        {"Tab\x01Name <t@vellumo.test>", "t@vellumo.test", "Tab Name <t@vellumo.test>"},
        {"alice@vellumo.test bob", nullptr, ""},
        {"alice@vellumo.test, bob@vellumo.test", nullptr, ""},
        {"Bob <bob@vellumo.test> <eve@vellumo.test>", nullptr, ""},
        {"Bob <bob@vellumo.test> x", nullptr, ""},
        {"bob@vellumo.test (Bob)", nullptr, ""},
        {"Bob <bob@vellumo.test", nullptr, ""},
        {"Bob <>", nullptr, ""},
        {"b\xF8"
         "b@vellumo.test",
         nullptr, ""},
        {"bob@localhost", nullptr, ""},  // no full stop after the at-sign
        {"Indtast modtager", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        TWkMailbox box;
        const bool ok = C::ReadRecipient(c.Entry, box);
        EXPECT_EQ(ok, c.Address != nullptr) << '"' << c.Entry << '"';
        // The !c.Address test stops a wrongly accepted refusal from comparing against nullptr
        // after the EXPECT above has already reported it.
        if (!ok || !c.Address) continue;
        EXPECT_EQ(box.Address, c.Address) << c.Entry;
        EXPECT_EQ(box.Text, c.Text) << c.Entry;
        // RCPT TO reads the To: text back to the same address.
        TWkMailbox again;
        // This round trip proves that the quoting or encoding added to Text never changes the
        // address RCPT TO would send.
        EXPECT_TRUE(C::ReadMailbox(box.Text, again)) << box.Text;
        EXPECT_EQ(again.Address, c.Address);
    }
}

// The sender: a name of any kind and the address setting.
TEST(SmtpTexts, MailboxTextOfTheSender) {
    // Unlike a recipient entry, a sender name is never refused. A name that holds its own "<...>"
    // is quoted whole so the configured address wins. In "Bell\x07" the control byte becomes one
    // blank and the separator adds another, giving two blanks before "<".
    const std::pair<const char*, const char*> cases[] = {
        {"Bob Tester", "Bob Tester <bob@vellumo.test>"},
        {"Efternavn, Fornavn", "\"Efternavn, Fornavn\" <bob@vellumo.test>"},
        {"Fornavn <chef@firma.dk>", "\"Fornavn <chef@firma.dk>\" <bob@vellumo.test>"},
        {"S\xF8ren", "=?windows-1252?Q?S=F8ren?= <bob@vellumo.test>"},
        {"Bell\x07", "Bell  <bob@vellumo.test>"},
    };
    for (auto& [name, text] : cases) {
        const AnsiString from = C::MailboxText(name, "bob@vellumo.test");
        EXPECT_EQ(from, text);
        TWkMailbox box;
        // ASSERT stops the loop so box.Address is never compared when the text could not be read.
        ASSERT_TRUE(C::ReadMailbox(from, box)) << from;
        EXPECT_EQ(box.Address, "bob@vellumo.test") << from;
    }
}

TEST(SmtpTexts, LogStrings) {
    TWkSmtpClient c;
    // A state change prints the state's text and then its enumerator name in parentheses.
    EXPECT_EQ(c.GetLogString(0, lkStateChange, ssRcptCC, 0), "[SMTP] State change: Sending CC info (ssRcptCc)\r\n");
    EXPECT_EQ(c.GetLogString(0, lkStateChange, ssNoOp, 0), "[SMTP] State change: No operation (ssNoOp)\r\n");
    EXPECT_EQ(c.GetLogString(0, lkTaskComplete, stSendMail, 0),
              "[SMTP] Generating OnTaskComplete event Sending mail (stSendMail)\r\n");
    // For stError the task line has neither a text nor a name after "event ".
    EXPECT_EQ(c.GetLogString(0, lkTaskComplete, stError, 0), "[SMTP] Generating OnTaskComplete event \r\n");
    EXPECT_EQ(c.GetLogString(0, lkMultiLine, 0, 0), "[SMTP] Generating OnMultiLineResponse event\r\n");
    EXPECT_EQ(c.GetLogString(0, lkResponse, 354, 0), "[SMTP] Generating OnResponse event, Code = 354\r\n");
    EXPECT_EQ(c.GetLogString(0, lkNextMessage, 0, 0), "[SMTP] Next message not ready\r\n");
    // For lkNextMessage and lkEncodeAction the third argument is read as a flag: 0 and 1 pick the
    // two wordings.
    EXPECT_EQ(c.GetLogString(0, lkNextMessage, 1, 0), "[SMTP] Next message ready\r\n");
    EXPECT_EQ(c.GetLogString(0, lkEncodeAction, 0, 0), "[SMTP] Generating OnEncodeAction(Stop)\r\n");
    EXPECT_EQ(c.GetLogString(0, lkEncodeAction, 1, 0), "[SMTP] Generating OnEncodeAction(Start)\r\n");
    EXPECT_EQ(c.GetLogString(0, lkTaskStart, stLogon, 0), "[SMTP] Starting task: Logging on (stLogon)\r\n");
}

TEST(SmtpTexts, Defaults) {
    TWkSmtpClient c;
    EXPECT_EQ(c.XMailer, "Wirekit v1,16\xDF");
    EXPECT_EQ(c.DefaultPort, 25);
    EXPECT_EQ(c.State(), ssNoOp);
    EXPECT_EQ(c.Task(), stNoTask);
    EXPECT_FALSE(c.EnableAuth);
    EXPECT_FALSE(c.IncludeBCC);
    EXPECT_EQ(c.GetIdleTimeout(), 0u);
    EXPECT_TRUE(c.Domain.empty() && c.UserID.empty() && c.Password.empty());
    EXPECT_EQ(c.Attachments->Count(), 0);
    // ASSERT rather than EXPECT, since any later use of the message would dereference it.
    ASSERT_NE(c.Message(), nullptr);
}
