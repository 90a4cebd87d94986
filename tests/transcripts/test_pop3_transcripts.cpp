// POP3 dialogues from tests/transcripts/pop3, each played to the client as the
// application drives it (list, fetch from the last back, DELE, QUIT; Quit on an
// error). Outcomes a transcript may expect (defaults in brackets):
//   expect error NAME      the one OnError, by the socket layer's name of it  [none]
//   expect messages N      OnMessage events                   [0]
//   expect retrieve-failed GetRetrieveFailed in OnError       [not]
// Every session must end with the client idle, and the same client must then
// fetch from a well-behaved peer.
#include <gtest/gtest.h>

#include "Pop3TestSupport.h"
#include "Transcript.h"

namespace {

using Strings = std::vector<std::string>;

class Pop3Transcript : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { PrepareSessionClient(Client); }
    RecordingPop3 Client;
};

TEST_P(Pop3Transcript, PlaysAsWritten) {
    const Transcript t = ReadTranscript(GetParam());
    ASSERT_TRUE(t.error.empty()) << t.error;
    ASSERT_EQ(t.UnknownExpect({"error", "messages", "retrieve-failed"}), "");
    TranscriptPeer peer(t);
    AppFetch fetch(Client);
    Client.CheckUIDLs(peer.Host());
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle(); }, 4000)) << Joined(Client.Events);
    Pump(40);  // anything late would show now
    ASSERT_TRUE(fetch.Idle());
    EXPECT_TRUE(peer.Finished()) << "the session ended before the transcript";
    EXPECT_TRUE(peer.Faults.empty()) << Joined(peer.Faults);
    EXPECT_EQ(peer.Connections, 1);

    int error = NoSocketError;
    std::string unknown;
    ASSERT_TRUE(LookUpName(SocketErrorNames, "error", t.ExpectValue("error", "none"), error, unknown)) << unknown;
    const Strings errors = Client.Matching("error:");
    if (error == NoSocketError) {
        EXPECT_TRUE(errors.empty()) << Joined(Client.Events);
    } else {
        ASSERT_EQ(errors.size(), 1u) << Joined(Client.Events);  // once per session
        EXPECT_EQ(errors[0], "error:" + std::to_string(error) + ":" + WkSocketErrorText(error));
    }
    EXPECT_EQ(Client.Count("msg"), std::stoi(t.ExpectValue("messages", "0")));
    EXPECT_EQ(fetch.retrieveFailed, t.Expects("retrieve-failed"));

    // The same client, a fresh session.
    Client.Events.clear();
    Client.MessageTexts.clear();
    const std::string text = "Subject: after\r\n\r\nstill fetching\r\n";
    Pop3Peer good;
    good.Reply("UIDL", "+OK\r\n1 after\r\n.\r\n");
    good.Reply("RETR 1", QByteArray("+OK\r\n") + text.c_str() + ".\r\n");
    Client.CheckUIDLs(good.Host());
    ASSERT_TRUE(WaitFor([&] { return fetch.Idle() && !Client.MessageTexts.empty(); })) << Joined(Client.Events);
    EXPECT_EQ(Client.MessageTexts, (Strings{text}));
    EXPECT_FALSE(Client.Has("error:"));
}

std::string FileName(const ::testing::TestParamInfo<std::string>& Info) { return TranscriptName(Info.param); }

INSTANTIATE_TEST_SUITE_P(Files, Pop3Transcript,
                         ::testing::ValuesIn(TranscriptFiles(VELLUMO_SOURCE_DIR "/tests/transcripts/pop3")), FileName);

}  // namespace
