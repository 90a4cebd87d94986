// SMTP dialogues from tests/transcripts/smtp, each played to a client that
// sends one short message (from alice@localhost to bob@localhost, or to the
// recipients of "expect to"), quitting when done, EHLO domain "client.test".
// Outcomes a transcript may expect (defaults in brackets):
//   expect to A B ...       the message's recipients          [bob@localhost]
//   expect task N           the one task reported (2 sent, 3 error)   [2]
//   expect response S:C     a reply with code C to state S was raised
//   expect last-error TEXT  GetLastError after the send       [not checked]
// Every send must end with the line closed, and the same client must then
// send through a well-behaved peer.
#include <gtest/gtest.h>

#include <sstream>

#include "Lines.h"
#include "SmtpTestSupport.h"
#include "Transcript.h"

namespace {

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
    EXPECT_EQ(Client.Tasks, (std::vector<TWkSmtpTasks>{TWkSmtpTasks(std::stoi(t.ExpectValue("task", "2")))}));
    for (const std::string& e : t.expects)
        if (e.compare(0, 9, "response ") == 0) EXPECT_TRUE(Client.Has("response:" + e.substr(9))) << e;
    const std::string lastError = t.ExpectValue("last-error", "\x01");
    if (lastError != "\x01") EXPECT_EQ(Client.GetLastError(), lastError);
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
