// The POP3 client against a private Dovecot on 127.0.0.1 (tests/servers/dovecot.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>

#include "Pop3TestSupport.h"
#include "TestServers.h"

namespace {

using Strings = std::vector<std::string>;

// One server is shared by the whole suite. It stays null when the dovecot binary is absent or
// fails to start, and SetUp then skips every test.
testservers::DovecotServer* Server = nullptr;

class DovecotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A missing binary leaves Server null without a failure, so the tests skip. A binary that
        // is present but fails to start is reported as a failure.
        if (::access("/usr/sbin/dovecot", X_OK) != 0) return;
        Server = new testservers::DovecotServer;
        std::string err;
        if (!Server->Start(&err)) {
            delete Server;
            Server = nullptr;
            ADD_FAILURE() << err;
        }
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        if (!Server) GTEST_SKIP() << "dovecot (package dovecot-pop3d) is not available";
        Box = Server->Maildir("bob");
        // The server is shared, so each test empties the mailbox before it starts.
        testservers::ClearMaildir(Box);
        Client.UserName = "bob";
        Client.Password = "bob-secret";
    }
    std::string Put(const std::string& text) { return testservers::PutMessage(Box, text); }
    // Both conditions must hold, so a test does not go on while either the socket or the client's
    // state is still in the session.
    bool WaitClosed() {
        return WaitFor([&] { return !Client.GetConnected() && Client.State() == psNoOp; });
    }

    std::string Box;
    RecordingPop3 Client;
};

const std::string PlainMail =
    "From: Alice <alice@localhost>\r\n"
    "To: bob@localhost\r\n"
    "Subject: plain\r\n"
    "\r\n"
    "Hello Bob.\r\n";

// Lines the server must dot-stuff, 8-bit bytes, empty lines, a long line.
std::string TrickyMessage() {
    // Lines that start with a dot must cross the wire dot-stuffed and come back unchanged. Here
    // that is ".", "..", ".leading dot" and the final ". last", alongside 8-bit and control bytes.
    std::string m =
        "From: =?iso-8859-1?q?S=F8ren?= <s@localhost>\r\n"
        "To: bob@localhost\r\n"
        "Subject: dots \xe6\xf8\xe5\r\n"
        "\r\n"
        ".\r\n"
        "..\r\n"
        ".leading dot\r\n"
        "\r\n"
        "\r\n"
        "bytes \x01\x7f\x80\xff end\r\n";
    // A 10000-character line is appended to check that one long line survives retrieval intact.
    m += std::string(10000, 'L') + "\r\n";
    m += ". last\r\n";
    return m;
}

TEST_F(DovecotTest, CheckUIDLsFromDisconnected) {
    for (int i = 0; i < 3; ++i) Put(PlainMail);
    Client.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    Strings resp = Client.Matching("resp:");
    // The five replies are the greeting (state 1, psConnect) and then USER 2, PASS 3, STAT 4 and
    // UIDL 11. The numbers are the positions of the states in TWkPop3States.
    ASSERT_EQ(resp.size(), 5u);
    EXPECT_EQ(resp[0].rfind("resp:1:+OK:Dovecot", 0), 0u) << resp[0];
    EXPECT_EQ(resp[1].rfind("resp:2:+OK", 0), 0u);
    EXPECT_EQ(resp[2].rfind("resp:3:+OK", 0), 0u);
    EXPECT_EQ(resp[3].rfind("resp:4:+OK", 0), 0u);
    EXPECT_EQ(resp[4].rfind("resp:11:+OK", 0), 0u);
    // Three UIDL lines are collected in psUidl, and the task event reports ptUIDL (3) with the
    // same three lines.
    EXPECT_EQ(Client.Matching("multi:"), (Strings{"multi:11:3"}));
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:3:3"}));
    EXPECT_EQ(Client.GetMessageCount(), 3);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        // The message numbers run from 1 to 3, and the set proves that the three unique ids
        // differ.
        EXPECT_EQ(Client.ExtractFirstPart(Client.Lines[i]), std::to_string(i + 1));
        ids.insert(Client.ExtractSecondPart(Client.Lines[i]));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(Client.State(), psUidl);
    Client.Quit();
    ASSERT_TRUE(WaitClosed());
    // No DELE was sent, so QUIT leaves all three files in place.
    EXPECT_EQ(testservers::ListMaildir(Box).size(), 3u);
}

TEST_F(DovecotTest, RetrieveGivesTheFileByteForByte) {
    const std::vector<std::string> texts = {PlainMail, TrickyMessage()};
    for (const auto& t : texts) Put(t);
    // The chain runs RETR 1 after the UIDL task, RETR 2 after the first message, and QUIT after
    // the second.
    Client.AfterTaskComplete = [&] { Client.Retrieve(1); };
    Client.AfterMessage = [&] {
        if (Client.MessageTexts.size() == 1)
            Client.Retrieve(2);
        else
            Client.Quit();
    };
    Client.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitFor([&] { return Client.MessageTexts.size() == 2; }));
    // Byte-for-byte equality shows that the client removes the dot-stuffing the server added.
    EXPECT_EQ(Client.MessageTexts[0], texts[0]);
    EXPECT_EQ(Client.MessageTexts[1], texts[1]);
    EXPECT_FALSE(Client.GetMessageDecodeFailed());
    // Message() holds the last message retrieved, which is the second one, with its 8-bit subject
    // kept raw.
    EXPECT_EQ(Client.Message()->Subject, "dots \xe6\xf8\xe5");
    ASSERT_TRUE(WaitClosed());
}

TEST_F(DovecotTest, DeleteAndQuitRemoveTheMessage) {
    Put("Subject: one\r\n\r\n1\r\n");
    Put("Subject: two\r\n\r\n2\r\n");
    // The message handler sends DELE 2 and QUIT back to back, without waiting for the DELE reply.
    Client.AfterTaskComplete = [&] { Client.Retrieve(2); };
    Client.AfterMessage = [&] {
        Client.Delete(2);
        Client.Quit();
    };
    Client.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitClosed());
    // Both replies arrive as replies to psQuit.
    Strings resp = Client.Matching("resp:12:");
    EXPECT_EQ(resp.size(), 2u);
    std::vector<std::string> left = testservers::ListMaildir(Box);
    ASSERT_EQ(left.size(), 1u);
    // Only message 2 was removed, and the file of message 1 is unchanged.
    EXPECT_EQ(testservers::ReadFile(left[0]), "Subject: one\r\n\r\n1\r\n");
}

TEST_F(DovecotTest, DroppedConnectionDeletesNothing) {
    Put(PlainMail);
    // DELE 1 is sent when the UIDL task ends. Waiting for its "+OK" in psDele (7) ensures the
    // server has marked the message.
    Client.AfterTaskComplete = [&] { Client.Delete(1); };
    Client.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("resp:7:+OK"); }));
    // Closing the socket without QUIT means the session never reaches POP3's update state, so the
    // marked message is not removed.
    Client.ccCloseSocket(Client.GetSocketHandle());
    // Gives the server time to notice the dropped connection before the mailbox is read.
    Pump(100);
    EXPECT_EQ(testservers::ListMaildir(Box).size(), 1u);
}

TEST_F(DovecotTest, WrongPassword) {
    Put(PlainMail);
    Client.Password = "wrong";
    Client.CheckUIDLs(Server->HostText());
    // State 3 is psPass, where the server rejects the password.
    ASSERT_TRUE(WaitFor([&] { return Client.Has("resp:3:-ERR"); }));
    Pump(20);
    EXPECT_EQ(Client.Matching("resp:3:"), (Strings{"resp:3:-ERR:[AUTH] Authentication failed."}));
    // A rejected PASS ends the work with psNoOp and ptNone but raises no task event.
    EXPECT_EQ(Client.State(), psNoOp);
    EXPECT_EQ(Client.Task(), ptNone);
    EXPECT_FALSE(Client.Has("task:"));
    Client.Quit();
    ASSERT_TRUE(WaitClosed());
}

TEST_F(DovecotTest, ApopWhenTheGreetingHasATimestamp) {
    Put(PlainMail);
    // With EncryptedLogon set, the client logs on with APOP when the greeting carries a timestamp,
    // as this server's does.
    Client.EncryptedLogon = true;
    Client.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitFor([&] { return Client.Has("task:"); }));
    const AnsiString& ts = Client.GetApopTimestamp();
    ASSERT_GE(ts.size(), 3u);
    EXPECT_EQ(ts.front(), '<');
    EXPECT_EQ(ts.back(), '>');
    // State 9 is psApop. The absence of any psUser reply shows that USER/PASS was skipped.
    EXPECT_TRUE(Client.Has("resp:9:+OK"));
    EXPECT_FALSE(Client.Has("resp:2:"));  // no USER
    EXPECT_EQ(Client.Matching("task:"), (Strings{"task:3:1"}));
    Client.Quit();
    ASSERT_TRUE(WaitClosed());

    // A second client with a wrong password checks that a rejected APOP also clears the task.
    RecordingPop3 wrong;
    wrong.UserName = "bob";
    wrong.Password = "nope";
    wrong.EncryptedLogon = true;
    wrong.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitFor([&] { return wrong.Has("resp:9:-ERR"); }));
    EXPECT_EQ(wrong.Task(), ptNone);
    wrong.Quit();
    // The result is not asserted; this only lets the second client disconnect before the fixture
    // ends.
    WaitFor([&] { return !wrong.GetConnected(); });
}

// The application's fetch: from the end of the list backwards, DELE of the
// stored message and RETR of the next back to back, DELE and QUIT at the end.
TEST_F(DovecotTest, AppFetchWithDeleteEmptiesTheMailbox) {
    const int n = 5;
    std::vector<std::string> texts;
    for (int i = 1; i <= n; ++i) {
        texts.push_back("Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n");
        Put(texts.back());
    }
    std::vector<int> pending;
    int current = 0;
    Client.AfterTaskComplete = [&] {
        // UIDL lists numbers 1 to 5 in order, so taking from the back retrieves 5, 4, 3, 2 and
        // then 1.
        for (const auto& l : Client.Lines) pending.push_back(std::stoi(Client.ExtractFirstPart(l)));
        current = pending.back();
        pending.pop_back();
        Client.Retrieve(current);
    };
    Client.AfterMessage = [&] {
        // DELE of the stored message goes out immediately before the next RETR, so both replies
        // arrive while the state is psRetr.
        Client.Delete(current);
        if (pending.empty()) {
            Client.Quit();
            return;
        }
        current = pending.back();
        pending.pop_back();
        Client.Retrieve(current);
    };
    Client.CheckUIDLs(Server->HostText());
    ASSERT_TRUE(WaitClosed());
    ASSERT_EQ(Client.MessageTexts.size(), size_t(n));
    // Retrieval runs backwards, so the i-th text received is message n-i.
    for (int i = 0; i < n; ++i) EXPECT_EQ(Client.MessageTexts[i], texts[n - 1 - i]);
    // After the first message, each RETR reply follows the DELE reply, both in psRetr.
    EXPECT_EQ(Client.Count("resp:6:+OK"), 1 + 2 * (n - 1));
    // With n = 5, this is the first RETR reply plus four DELE/RETR pairs, 1 + 2 × 4 = 9 replies in
    // psRetr. The last DELE reply and the QUIT reply both arrive in psQuit, giving 2.
    EXPECT_EQ(Client.Count("resp:12:+OK"), 2);
    // The QUIT commits all five deletions, leaving the mailbox empty.
    EXPECT_TRUE(testservers::ListMaildir(Box).empty());
}

}  // namespace
