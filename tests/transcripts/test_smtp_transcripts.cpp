// SMTP dialogues from tests/transcripts/smtp, each played to a client that
// sends one short message (from alice@localhost to bob@localhost, or to the
// recipients of "expect to"), quitting when done, EHLO domain "client.test".
// Outcomes a transcript may expect (defaults in brackets):
//   expect to A B ...         the message's recipients          [bob@localhost]
//   expect task NAME          the one task reported: send-mail, error   [send-mail]
//   expect response STATE:C   a reply with code C to the state (MailFrom, RcptTo, ...) was raised
//   expect no-response STATE  no reply to the state was raised
//   expect error NAME         the one OnError, by the socket layer's name of it  [none]
//   expect last-error TEXT    GetLastError after the send       [not checked]
// Every send must end with the line closed, and the same client must then
// send through a well-behaved peer.
#include <gtest/gtest.h>

#include <sstream>

#include "Lines.h"
#include "SmtpTestSupport.h"
#include "Transcript.h"

namespace {

const TranscriptNames TaskNames = {{"send-mail", stSendMail}, {"error", stError}, {"logon", stLogon}};

const TranscriptNames StateNames = {
    {"NoOp", ssNoOp},         {"Connect", ssConnect},         {"Ehlo", ssEhlo}, {"Helo", ssHelo},
    {"MailFrom", ssMailFrom}, {"RcptTo", ssRcptTo},           {"Data", ssData}, {"RSet", ssRSet},
    {"Help", ssHelp},         {"SendMessage", ssSendMessage}, {"Quit", ssQuit}, {"AuthLogin", ssAuthLogin},
    {"AuthUser", ssAuthUser}, {"AuthPass", ssAuthPass}};

// "RcptTo:550" as the recorded event "response:5:550".
std::string ResponseEvent(const std::string& Expect, std::string& Error) {
    const size_t colon = Expect.find(':');
    int state = 0;
    if (!LookUpName(StateNames, "state", Expect.substr(0, colon), state, Error)) return "";
    return "response:" + std::to_string(state) + (colon == std::string::npos ? ":" : Expect.substr(colon));
}

class SmtpTranscript : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        Client.Domain = "client.test";
        Client.SetTimerInterval(50);
    }
    bool WaitDone() {
        return WaitFor([&] { return Client.TaskDone() && !Client.GetConnected() && Client.State() == ssNoOp; });
    }
    ExceptionCatcher Caught;
    RecordingClient Client;
};

TEST_P(SmtpTranscript, PlaysAsWritten) {
    const Transcript t = ReadTranscript(GetParam());
    ASSERT_TRUE(t.error.empty()) << t.error;
    ASSERT_EQ(t.UnknownExpect({"to", "task", "response", "no-response", "error", "last-error"}), "");
    FillSimpleMessage(Client.Message(), "");
    std::istringstream to(t.ExpectValue("to", "bob@localhost"));
    for (std::string r; to >> r;) Client.Message()->MailTo->Add(r);
    TranscriptPeer peer(t);
    Client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone()) << Joined(Client.Events);
    Pump(40);  // anything late would show now
    EXPECT_TRUE(peer.Finished()) << "the session ended before the transcript";
    EXPECT_TRUE(peer.Faults.empty()) << Joined(peer.Faults);
    EXPECT_EQ(peer.Connections, 1);
    std::string unknown;
    int task = 0, error = NoSocketError;
    ASSERT_TRUE(LookUpName(TaskNames, "task", t.ExpectValue("task", "send-mail"), task, unknown)) << unknown;
    EXPECT_EQ(Client.Tasks, (std::vector<TWkSmtpTasks>{TWkSmtpTasks(task)})) << Joined(Client.Events);
    ASSERT_TRUE(LookUpName(SocketErrorNames, "error", t.ExpectValue("error", "none"), error, unknown)) << unknown;
    EXPECT_EQ(Client.Count("error:"), error == NoSocketError ? 0 : 1) << Joined(Client.Events);
    if (error != NoSocketError) {
        EXPECT_TRUE(Client.Has("error:" + std::to_string(error))) << Joined(Client.Events);
    }
    for (const std::string& e : t.expects) {
        const bool no = e.compare(0, 12, "no-response ") == 0;
        if (e.compare(0, 9, "response ") != 0 && !no) continue;
        const std::string event = ResponseEvent(e.substr(no ? 12 : 9), unknown);
        ASSERT_FALSE(event.empty()) << unknown;
        EXPECT_EQ(no ? Client.HasPrefix(event) : Client.Has(event), !no) << e << ": " << Joined(Client.Events);
    }
    const std::string lastError = t.ExpectValue("last-error", "\x01");
    if (lastError != "\x01") {
        EXPECT_EQ(Client.GetLastError(), lastError);
    }
    EXPECT_TRUE(Caught.Texts.empty());

    // The same client, a fresh send.
    ScriptedPeer good;
    Client.Tasks.clear();
    FillSimpleMessage(Client.Message());
    Client.SendMail(good.Host(), true);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(Client.Tasks, (std::vector<TWkSmtpTasks>{stSendMail}));
}

std::string FileName(const ::testing::TestParamInfo<std::string>& Info) { return TranscriptName(Info.param); }

INSTANTIATE_TEST_SUITE_P(Files, SmtpTranscript,
                         ::testing::ValuesIn(TranscriptFiles(VELLUMO_SOURCE_DIR "/tests/transcripts/smtp")), FileName);

}  // namespace
