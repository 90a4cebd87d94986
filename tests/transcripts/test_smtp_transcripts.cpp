// SMTP dialogues from tests/transcripts/smtp, each played to a client that
// sends one short message (from alice@localhost to bob@localhost, or to the
// recipients of "expect to"), quitting when done, EHLO domain "client.test".
// Outcomes a transcript may expect (defaults in brackets):
//   expect to A B ...         the message's recipients          [bob@localhost]
//   expect text-lines N       the text is N lines "Line 1", "Line 2", ...   [one short line]
//   expect task NAME          the one task reported: send-mail, error, or none
//                             (a close ends the task without a report)   [send-mail]
//   expect outcome-unknown    the text and its "." went out and no reply came  [not]
//   expect accepted           the server took the mail, though the task ended in an error
//                             [only when the task is send-mail]
//   expect response STATE:C   a reply with code C to the state (MailFrom, RcptTo, ...) was raised
//   expect no-response STATE  no reply to the state was raised
//   expect error NAME         the one OnError (or OnConnectError), by the socket layer's
//                             name of it  [none]
//   expect last-error TEXT    GetLastError after the send       [not checked]
// Every send must end with the line closed, and the same client must then
// send through a well-behaved peer.
#include <gtest/gtest.h>

#include <sstream>

#include "Lines.h"
#include "SmtpTestSupport.h"
#include "Transcript.h"

namespace {

constexpr int NoTaskReport = -1;
const TranscriptNames TaskNames = {
    {"send-mail", stSendMail}, {"error", stError}, {"logon", stLogon}, {"none", NoTaskReport}};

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
    bool WaitDone(bool Reported = true) {
        return WaitFor(
            [&] { return (Client.TaskDone() || !Reported) && !Client.GetConnected() && Client.State() == ssNoOp; });
    }
    ExceptionCatcher Caught;
    RecordingClient Client;
};

TEST_P(SmtpTranscript, PlaysAsWritten) {
    const Transcript t = ReadTranscript(GetParam());
    ASSERT_TRUE(t.error.empty()) << t.error;
    ASSERT_EQ(t.UnknownExpect({"to", "text-lines", "task", "response", "no-response", "error", "last-error",
                               "outcome-unknown", "accepted"}),
              "");
    std::string unknown;
    int task = 0, error = NoSocketError;
    ASSERT_TRUE(LookUpName(TaskNames, "task", t.ExpectValue("task", "send-mail"), task, unknown)) << unknown;
    ASSERT_TRUE(LookUpName(SocketErrorNames, "error", t.ExpectValue("error", "none"), error, unknown)) << unknown;
    std::vector<AnsiString> text = {"Hello there."};
    if (const int n = std::stoi(t.ExpectValue("text-lines", "0")); n > 0) {
        text.clear();
        for (int i = 1; i <= n; ++i) text.push_back("Line " + std::to_string(i));
    }
    FillSimpleMessage(Client.Message(), "", text);
    std::istringstream to(t.ExpectValue("to", "bob@localhost"));
    for (std::string r; to >> r;) Client.Message()->MailTo->Add(r);
    TranscriptPeer peer(t);
    Client.SendMail(peer.Host(), true);
    ASSERT_TRUE(WaitDone(task != NoTaskReport)) << Joined(Client.Events);
    Pump(40);  // anything late would show now
    EXPECT_TRUE(peer.Finished()) << "the session ended before the transcript";
    EXPECT_TRUE(peer.Faults.empty()) << Joined(peer.Faults);
    EXPECT_EQ(peer.Connections, 1);
    const std::vector<TWkSmtpTasks> tasks =
        task == NoTaskReport ? std::vector<TWkSmtpTasks>{} : std::vector<TWkSmtpTasks>{TWkSmtpTasks(task)};
    EXPECT_EQ(Client.Tasks, tasks) << Joined(Client.Events);
    EXPECT_EQ(Client.GetOutcomeUnknown(), t.Expects("outcome-unknown"));
    // Only the reply to the "." can say that the mail was taken.
    EXPECT_EQ(Client.GetMessageAccepted(), task == stSendMail || t.Expects("accepted"));
    // Before the greeting has been answered, the error is the connection's (OnConnectError).
    const std::string errorEvent = Client.HasPrefix("connecterror:") ? "connecterror:" : "error:";
    EXPECT_EQ(Client.Count("error:") + Client.Count("connecterror:"), error == NoSocketError ? 0 : 1)
        << Joined(Client.Events);
    if (error != NoSocketError) {
        EXPECT_TRUE(Client.Has(errorEvent + std::to_string(error))) << Joined(Client.Events);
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
