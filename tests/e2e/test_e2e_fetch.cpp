// The mail check end to end: "Kig efter ny email" in the real main window against Dovecot.
#include "E2eFixture.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <map>
#include <set>

namespace {

// A POP3 server that plays a fixed mailbox: the listing as given, RETR answered from Mails
// ("-ERR" for numbers not in it). Records every line the client sent.
class ScriptedPop3 : public QObject {
public:
    std::vector<std::string> Listing;
    std::map<int, std::string> Mails;
    bool RefuseListing = false;
    std::string Greeting = "+OK scripted";
    // A server that refuses QUIT and keeps the connection open.
    bool RefuseQuit = false;
    bool RefusePass = false;
    std::vector<std::string> Lines;

    ScriptedPop3() {
        Server.listen(QHostAddress::LocalHost, 0);
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = Server.nextPendingConnection()) {
                s->write((Greeting + "\r\n").c_str());
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
            }
        });
    }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }

private:
    void Serve(QTcpSocket *s) {
        while (s->canReadLine()) {
            std::string line = s->readLine().trimmed().toStdString();
            Lines.push_back(line);
            std::string verb = line.substr(0, line.find(' '));
            if (verb == "UIDL") {
                if (RefuseListing) {
                    s->write("-ERR not now\r\n");
                    continue;
                }
                std::string r = "+OK\r\n";
                for (const auto &l : Listing) r += l + "\r\n";
                s->write((r + ".\r\n").c_str());
            } else if (verb == "RETR") {
                auto it = Mails.find(std::atoi(line.c_str() + 5));
                if (it == Mails.end())
                    s->write("-ERR no such message\r\n");
                else
                    s->write(
                        ("+OK " + std::to_string(it->second.size()) + " octets\r\n" + it->second + ".\r\n").c_str());
            } else if (verb == "PASS" && RefusePass) {
                s->write("-ERR [AUTH] Authentication failed.\r\n");
            } else if (verb == "QUIT" && RefuseQuit) {
                s->write("-ERR not leaving\r\n");
            } else if (verb == "QUIT") {
                s->write("+OK bye\r\n");
                s->disconnectFromHost();
            } else {
                s->write(verb == "STAT" ? "+OK 0 0\r\n" : "+OK\r\n");
            }
        }
    }
    QTcpServer Server;
};

using e2e::IndexLines;

class E2eFetch : public E2eTest {
protected:
    static void SetUpTestSuite() {
        WithPostfix = false;
        E2eTest::SetUpTestSuite();
    }
    struct Step {
        std::string point;
        AnsiString status;
    };
    void RecordSteps() {
        Form1->OnFetchStep = [this](const char *p) { Steps.push_back({p, Status()}); };
    }
    std::vector<AnsiString> StatusAt(const std::string &Point) const {
        std::vector<AnsiString> out;
        for (const auto &s : Steps)
            if (s.point == Point) out.push_back(s.status);
        return out;
    }
    std::vector<std::string> Index(const char *Name) const { return IndexLines(Path(std::string("Mail/") + Name)); }
    std::vector<Step> Steps;
};

TEST_F(E2eFetch, ThreeNewMailsWithDeleteAreFetchedFromTheEndThenNothingNewThenListedAtRestart) {
    for (int n = 1; n <= 3; ++n) Put(e2e::NumberedMail(n));
    CreateForms();
    Form3->CheckBox1->setChecked(true);
    RecordSteps();

    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "RETR 3", "DELE 3", "RETR 2", "DELE 2",
                                                           "RETR 1", "DELE 1", "QUIT"}));
    // Files: server message 3 first.
    for (int k = 1; k <= 3; ++k) {
        std::string file = Path(Format("Mail/%06d.dat", k));
        ASSERT_TRUE(FileExists(file)) << file;
        EXPECT_NE(ReadFileToString(file).find("Subject: Besked " + std::to_string(4 - k)), std::string::npos);
    }
    EXPECT_FALSE(FileExists(Path("Mail/000004.dat")));
    EXPECT_EQ(Index("Subjects.dat"), (std::vector<std::string>{"Besked 3", "Besked 2", "Besked 1"}));
    EXPECT_EQ(Index("Senders.dat"),
              (std::vector<std::string>{"Afsender 3 <a3@example.com>", "Afsender 2 <a2@example.com>",
                                        "Afsender 1 <a1@example.com>"}));
    EXPECT_EQ(Index("Dates.dat"), std::vector<std::string>(3, "05. Marts 2004"));
    std::vector<std::string> uidls = Index("UIDLS.dat");
    ASSERT_EQ(uidls.size(), 3u);
    EXPECT_EQ(std::set<std::string>(uidls.begin(), uidls.end()).size(), 3u);

    // The new-mail grid and the count.
    EXPECT_EQ(Form1->Label10->text(), "3");
    ASSERT_EQ(Form1->StringGrid1->RowCount(), 5);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(Form1->StringGrid1->Cell(0, r), "05. Marts 2004");
        EXPECT_EQ(Form1->StringGrid1->Cell(2, r), "Besked " + std::to_string(4 - r));
        EXPECT_EQ(Form1->StringGrid1->Cell(3, r), uidls[r - 1]);
    }
    EXPECT_EQ(Form1->StringGrid1->Cell(0, 4), "");

    // Status texts, the beep per mail, the sound once after the index files were written.
    EXPECT_EQ(StatusAt("listed"), std::vector<AnsiString>{"Kigger efter nye emails"});
    EXPECT_EQ(StatusAt("retr-reply"),
              (std::vector<AnsiString>{"Der er 3 nye emails", "Henter email nummer 2 ud af 3 nye emails",
                                       "Henter email nummer 3 ud af 3 nye emails"}));
    EXPECT_EQ(Status(), "Hentede 3 nye emails");
    EXPECT_EQ(BeepCount(), 3);
    ASSERT_EQ(Sounds.size(), 1u);
    EXPECT_EQ(Sounds[0].path, "NewMail.wav");
    EXPECT_EQ(Sounds[0].indexLines, 3u);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Dialogs().empty());
    // DELE took effect at QUIT.
    EXPECT_TRUE(testservers::ListMaildir(Maildir()).empty());

    // A second check finds nothing new.
    Proxy->ClientLines.clear();
    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "QUIT"}));
    EXPECT_EQ(Status(), "Der er ingen nye emails");
    EXPECT_EQ(Form1->Label10->text(), "0");
    EXPECT_FALSE(FileExists(Path("Mail/000004.dat")));

    // The next start lists them as stored mails, oldest first.
    Restart();
    EXPECT_EQ(Form1->Label9->text(), "3");
    ASSERT_EQ(Form1->StringGrid2->RowCount(), 5);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(Form1->StringGrid2->Cell(1, r),
                  "Afsender " + std::to_string(4 - r) + " <a" + std::to_string(4 - r) + "@example.com>");
        EXPECT_EQ(Form1->StringGrid2->Cell(3, r), uidls[r - 1]);
    }
}

TEST_F(E2eFetch, WithoutDeleteTheMailsStayOnTheServerAndAreNotFetchedTwice) {
    for (int n = 1; n <= 2; ++n) Put(e2e::NumberedMail(n));
    CreateForms();
    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "RETR 2", "RETR 1", "QUIT"}));
    EXPECT_EQ(testservers::ListMaildir(Maildir()).size(), 2u);

    // One more arrives: only it is fetched, stored under the next number.
    Put(e2e::NumberedMail(3));
    Proxy->ClientLines.clear();
    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "RETR 3", "QUIT"}));
    EXPECT_EQ(Index("Subjects.dat"), (std::vector<std::string>{"Besked 2", "Besked 1", "Besked 3"}));
    EXPECT_NE(ReadFileToString(Path("Mail/000003.dat")).find("Subject: Besked 3"), std::string::npos);
    EXPECT_EQ(Form1->Label10->text(), "1");
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
    // This run's mails of both checks stay in the new-mail grid.
    EXPECT_EQ(Form1->StringGrid1->Cell(2, 3), "Besked 3");
    EXPECT_EQ(Form1->StringGrid1->RowCount(), 5);
}

TEST_F(E2eFetch, ConnectionLostInTheThirdMailKeepsTheTwoStoredInTheIndex) {
    // The third retrieval is server message 1: make it long enough to cut in its middle.
    std::vector<std::string> body;
    for (int i = 0; i < 200; ++i) body.push_back("Lang linje nummer " + std::to_string(i) + " af en lang besked");
    Put(e2e::MakeMail({"From: lang@example.com", "Subject: Lang", "Date: 1 Jan 2005 10:00:00"}, body));
    Put(e2e::NumberedMail(2));
    Put(e2e::NumberedMail(3));
    CreateForms();
    Form3->CheckBox1->setChecked(true);
    Proxy->CutAtRetr = 3;
    Proxy->CutAfterBytes = 600;

    ASSERT_TRUE(Check());
    ASSERT_TRUE(Proxy->Cut());
    ASSERT_TRUE(e2e::WaitFor([this] { return Status() == "Fejl ved hentning af email"; }, 5000)) << Status();
    // The two stored ones are in every index file although the fetch never finished.
    EXPECT_EQ(Index("Subjects.dat"), (std::vector<std::string>{"Besked 3", "Besked 2"}));
    EXPECT_EQ(Index("UIDLS.dat").size(), 2u);
    EXPECT_EQ(Index("Dates.dat").size(), 2u);
    EXPECT_EQ(Index("Senders.dat").size(), 2u);
    EXPECT_FALSE(FileExists(Path("Mail/000003.dat")));
    EXPECT_TRUE(Sounds.empty());
    // No QUIT was sent: the server deleted nothing.
    EXPECT_EQ(testservers::ListMaildir(Maildir()).size(), 3u);

    // After a restart the next check fetches only the missing one, and deletes the two whose
    // deletion never reached the server (it was asked for also with the box unticked now).
    Restart();
    Proxy->CutAtRetr = 0;
    Proxy->ClientLines.clear();
    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "DELE 2", "DELE 3", "RETR 1", "QUIT"}));
    EXPECT_EQ(Index("Subjects.dat"), (std::vector<std::string>{"Besked 3", "Besked 2", "Lang"}));
    EXPECT_EQ(testservers::ListMaildir(Maildir()).size(), 1u);
    EXPECT_NE(ReadFileToString(Path("Mail/000003.dat")).find("Lang linje nummer 199"), std::string::npos);
}

TEST_F(E2eFetch, MailWithAnUnreadableDateIsStoredAndTheFetchGoesOn) {
    Put(e2e::NumberedMail(1));
    Put(e2e::MakeMail({"From: Odd <odd@example.com>", "Subject: Underlig dato", "Date: Someday Soon ish"}, {"Tekst"}));
    Put(e2e::NumberedMail(3));
    CreateForms();
    ASSERT_TRUE(Check());
    EXPECT_EQ(Index("Subjects.dat"), (std::vector<std::string>{"Besked 3", "Underlig dato", "Besked 1"}));
    EXPECT_EQ(Index("Dates.dat")[1], "01. Januar 2000");
    EXPECT_EQ(Status(), "Hentede 3 nye emails");
    EXPECT_TRUE(Application->ShownExceptions.empty());
}

TEST_F(E2eFetch, MailThatDoesNotDecodeIsStoredAsReceivedAndKeptOnTheServer) {
    // multipart without a boundary: the decoder gives up.
    const std::string broken =
        e2e::MakeMail({"From: b@example.com", "Subject: Brudt", "MIME-Version: 1.0", "Content-Type: multipart/mixed"},
                      {"--x", "Content-Type: text/plain", "", "tekst", "--x--"});
    Put(broken);
    Put(e2e::NumberedMail(2));
    CreateForms();
    Form3->CheckBox1->setChecked(true);
    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "RETR 2", "DELE 2", "RETR 1", "QUIT"}));
    EXPECT_EQ(ReadFileToString(Path("Mail/000002.dat")), broken);
    EXPECT_EQ(Index("UIDLS.dat").size(), 2u);
    EXPECT_EQ(testservers::ListMaildir(Maildir()).size(), 1u);
}

TEST_F(E2eFetch, LineBreaksInASubjectDoNotSplitTheIndexLines) {
    // An encoded CR LF decodes into the subject; the index keeps one line per mail.
    Put(e2e::MakeMail({"From: =?iso-8859-1?Q?J=F8rgen=0D=0ASubject:_x?= <j@example.com>",
                       "Subject: =?iso-8859-1?Q?To=0D=0Alinjer?=", "Date: 5 Mar 2004"},
                      {"Tekst"}));
    Put(e2e::NumberedMail(2));
    CreateForms();
    ASSERT_TRUE(Check());
    std::vector<std::string> subjects = Index("Subjects.dat");
    ASSERT_EQ(subjects.size(), 2u);
    EXPECT_EQ(subjects[1], "To  linjer");
    EXPECT_EQ(Index("Senders.dat")[1], Utf8ToAnsi("Jørgen  Subject: x <j@example.com>"));
    EXPECT_EQ(Index("UIDLS.dat").size(), 2u);
}

TEST_F(E2eFetch, OddListingLinesAreSkippedAndARefusedMailIsPassedOver) {
    // One mail stored already, under "stored-one".
    ForceDirectories(Path("Mail"));
    WriteFileAtomic(Path("Mail/Dates.dat"), "01. Januar 2004\r\n");
    WriteFileAtomic(Path("Mail/Senders.dat"), "x@example.com\r\n");
    WriteFileAtomic(Path("Mail/Subjects.dat"), "Gammel\r\n");
    WriteFileAtomic(Path("Mail/UIDLS.dat"), "stored-one\r\n");
    WriteFileAtomic(Path("Mail/000001.dat"), e2e::NumberedMail(9));
    ScriptedPop3 peer;
    peer.Listing = {"1 abc", "2 ABC", "x3 bad",       "0 zero",       "4 has space",
                    "5",     "6 abc", "7 stored-one", "8 Stored-One", "9 \x01ctl"};
    peer.Mails = {{1, e2e::NumberedMail(1)}, {8, e2e::NumberedMail(8)}};  // 2 is refused
    CreateForms();
    Pop3Server = peer.HostText();
    Form3->CheckBox1->setChecked(true);
    ASSERT_TRUE(Check());
    // Ids are case-sensitive; a refused RETR (after the DELE of the mail before it) is skipped.
    EXPECT_EQ(peer.Lines, (std::vector<std::string>{"USER bob", "PASS bob-secret", "STAT", "UIDL", "RETR 8", "DELE 8",
                                                    "RETR 2", "RETR 1", "DELE 1", "QUIT"}));
    EXPECT_EQ(Form1->Label10->text(), "3");
    EXPECT_EQ(Index("UIDLS.dat"), (std::vector<std::string>{"stored-one", "Stored-One", "abc"}));
    EXPECT_EQ(Index("Subjects.dat"), (std::vector<std::string>{"Gammel", "Besked 8", "Besked 1"}));
    EXPECT_NE(ReadFileToString(Path("Mail/000003.dat")).find("Subject: Besked 1"), std::string::npos);
    EXPECT_FALSE(FileExists(Path("Mail/000004.dat")));
    EXPECT_TRUE(Boxes().empty());
    // Two of the three were fetched: the check does not end as "Hentede 3 nye emails".
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
}

TEST_F(E2eFetch, RefusalsAfterTheConversationEndedSendNoFurtherQuit) {
    // A refused greeting or password ends the conversation with one QUIT; a server that
    // refuses that QUIT too and keeps the line open must not get QUIT after QUIT.
    struct Case {
        const char *greeting;
        bool refusePass;
        const char *box;
    } cases[] = {
        {"-ERR go away", false, "Serveren er nede"},
        {"+OK scripted", true, "Forkert brugernavn eller adgangskode"},
    };
    for (const Case &c : cases) {
        ScriptedPop3 peer;
        peer.Greeting = c.greeting;
        peer.RefusePass = c.refusePass;
        peer.RefuseQuit = true;
        CreateForms();
        Pop3Server = peer.HostText();
        Form1->Button11->click();
        auto quits = [&] { return std::count(peer.Lines.begin(), peer.Lines.end(), std::string("QUIT")); };
        ASSERT_TRUE(e2e::WaitFor([&] { return quits() >= 1; }, 5000)) << c.greeting;
        e2e::Pump(300);
        EXPECT_EQ(quits(), 1) << c.greeting;
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{c.box});
        EXPECT_EQ(Status(), "Fejl ved hentning af email");
        Responder->Calls.clear();
        DeleteForms();
        ResetModuleState();
    }
}

TEST_F(E2eFetch, RefusedListingEndsTheConnection) {
    ScriptedPop3 peer;
    peer.RefuseListing = true;
    CreateForms();
    Pop3Server = peer.HostText();
    ASSERT_TRUE(Check());
    EXPECT_EQ(peer.Lines.back(), "QUIT");
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
    // The client is free for the next check.
    peer.RefuseListing = false;
    ASSERT_TRUE(Check());
    EXPECT_EQ(Status(), "Der er ingen nye emails");
}

TEST_F(E2eFetch, WrongPasswordIsReportedAndTheClientEndsIdle) {
    Put(e2e::NumberedMail(1));
    CreateForms();
    Pop3Password = "wrong";
    ASSERT_TRUE(Check());
    EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Forkert brugernavn eller adgangskode"});
    EXPECT_EQ(Responder->Calls[0].caption, "Programfejl");
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
    EXPECT_FALSE(FileExists(Path("Mail/000001.dat")));
    // The next check with the right password works on a new connection.
    Pop3Password = "bob-secret";
    ASSERT_TRUE(Check());
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
}

TEST_F(E2eFetch, RefusedConnectionShowsServerDown) {
    CreateForms();
    Proxy.reset();  // nothing listens on its port any more
    Pop3Server = "127.0.0.1:1";
    ASSERT_TRUE(Check());
    EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Serveren er nede"});
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
}

TEST_F(E2eFetch, MissingSettingsOpenTheSettingsWindowAndConnectNothing) {
    struct Case {
        const char *user, *pass, *server, *text;
    } cases[] = {
        {"", "p", "h", "Du mangler at angive POP3 brugernavn!"},
        {"u", "", "h", "Du mangler at angive POP3 adgangskode!"},
        {"u", "p", "", "Du mangler at angive POP3 serveren!"},
    };
    CreateForms();
    for (const Case &c : cases) {
        Responder->Calls.clear();
        Pop3Username = c.user;
        Pop3Password = c.pass;
        Pop3Server = c.server;
        Form1->Button11->click();
        EXPECT_EQ(Dialogs(), std::vector<AnsiString>{c.text});
        EXPECT_EQ(Responder->Calls[0].type, mtError);
        EXPECT_EQ(Responder->CountOf(TDialogRequest::ModalForm), 1u);
        EXPECT_EQ(Form1->WkPop3Client1->State(), psNoOp);
    }
    EXPECT_TRUE(Proxy->ClientLines.empty());
}

TEST_F(E2eFetch, CheckWhileTheClientIsBusyIsRefusedWithABeep) {
    Put(e2e::NumberedMail(1));
    CreateForms();
    int beepsInside = -1;
    Form1->OnFetchStep = [&](const char *p) {
        if (std::string(p) != "listed") return;
        int before = BeepCount();
        Form1->Button11->click();  // the button: a beep
        SkipNextTick = false;
        Form1->Timer1Timer(nullptr);  // the timer: silently
        beepsInside = BeepCount() - before;
    };
    ASSERT_TRUE(Check());
    EXPECT_EQ(beepsInside, 1);
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "RETR 1", "QUIT"}));
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
}

TEST_F(E2eFetch, CheckWhileTheNewMailSoundPlaysIsRefused) {
    Put(e2e::NumberedMail(1));
    CreateForms();
    int beeps = -1;
    Sound::SetPlayer([&](const std::string &) {
        // Timers and sockets go on while the sound plays; the client is idle but connected.
        int before = BeepCount();
        Form1->Button11->click();
        SkipNextTick = false;
        Form1->Timer1Timer(Form1->Timer1);
        beeps = BeepCount() - before;
        return true;
    });
    ASSERT_TRUE(Check());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "RETR 1", "QUIT"}));
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
}

TEST_F(E2eFetch, TimedChecksComeTwoIntervalsApart) {
    CreateForms();
    AutoCheckEnabled = true;
    AutoCheckMinutes = 30;
    Form1->Timer1->SetEnabled(true);
    Form1->Timer1->SetInterval(30 * 60000);
    // The press restarts the countdown and skips the tick after it.
    ASSERT_TRUE(Check());
    EXPECT_TRUE(SkipNextTick);
    EXPECT_TRUE(Form1->Timer1->Enabled());
    Form1->Timer1Timer(Form1->Timer1);  // 30 minutes: skipped
    EXPECT_FALSE(SkipNextTick);
    EXPECT_EQ(Form1->WkPop3Client1->State(), psNoOp);
    Proxy->ClientLines.clear();
    Form1->Timer1Timer(Form1->Timer1);  // 60 minutes: a check
    EXPECT_TRUE(SkipNextTick);
    ASSERT_TRUE(e2e::WaitFor(Pop3Idle));
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "QUIT"}));
    EXPECT_EQ(Form1->Timer1->Interval(), 30 * 60000);

    // With the periodic check off the button leaves the timer stopped.
    AutoCheckEnabled = false;
    Form1->Timer1->SetEnabled(false);
    ASSERT_TRUE(Check());
    EXPECT_FALSE(Form1->Timer1->Enabled());
}

}  // namespace
