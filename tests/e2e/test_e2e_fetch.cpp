// The mail check end to end: "Kig efter ny email" in the real main window against Dovecot.
#include "E2eFixture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace {

// A POP3 server that plays a fixed mailbox: the listing as given, LIST with each mail's size,
// RETR answered from Mails ("-ERR" for numbers not in it). Like real servers it applies DELE
// only at QUIT. Records every line the client sent.
class ScriptedPop3 : public QObject {
public:
    std::vector<std::string> Listing;
    std::map<int, std::string> Mails;
    // Listed sizes that differ from the mail's (a mail not in Mails is listed with 100).
    std::map<int, std::string> Sizes;
    // What follows a mail's "." line (the rest of a text whose "." was not stuffed) and how many
    // ms later it comes; replies to later commands wait behind it.
    struct Tail {
        std::string text;
        int ms = 0;
    };
    std::map<int, Tail> Tails;
    bool RefuseListing = false;
    std::string Greeting = "+OK scripted";
    // A server that refuses QUIT and keeps the connection open, or never answers it.
    bool RefuseQuit = false;
    bool IgnoreQuit = false;
    int QuitReplyMs = 0;  // the "+OK" to QUIT (and the deletions) this much later
    bool RefusePass = false;
    // Bytes of the greeting, or of the reply to this command (after its first TrickleAfter
    // bytes), go out one every TrickleMs.
    bool TrickleGreeting = false;
    std::string TrickleReplyTo;
    size_t TrickleAfter = 0;
    int TrickleMs = 100;
    std::string StatReply = "+OK 0 0";
    // Numbers each session afresh over the mails not deleted, as real servers do (the keys of
    // Mails, Sizes, Tails, Cuts and Deleted stay the listing's own numbers).
    bool Renumber = false;
    // RETRs of a mail still to cut after half its text (the connection closes); -1: every one.
    std::map<int, int> Cuts;
    // DELEs of a mail still to refuse with "-ERR" (nothing marked); -1: every one.
    std::map<int, int> RefuseDele;
    std::vector<std::string> Lines;
    std::set<int> Deleted;  // applied at QUIT
    int Sessions = 0;

    ScriptedPop3() {
        Server.listen(QHostAddress::LocalHost, 0);
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = Server.nextPendingConnection()) {
                Pending.clear();
                Holding = false;
                Marked.clear();
                ++Sessions;
                Live.clear();
                for (const auto& l : Listing)
                    if (!Deleted.count(std::atoi(l.c_str()))) Live.push_back(std::atoi(l.c_str()));
                if (TrickleGreeting)
                    Trickle(s, Greeting + "\r\n");
                else
                    s->write((Greeting + "\r\n").c_str());
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
            }
        });
    }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }
    std::vector<std::string> Commands() const {
        std::vector<std::string> out;
        for (const auto& l : Lines)
            if (l.rfind("USER ", 0) != 0 && l.rfind("PASS ", 0) != 0) out.push_back(l);
        return out;
    }

private:
    void Out(QTcpSocket* s, const std::string& Text) {
        if (Holding)
            Pending += Text;
        else
            s->write(Text.c_str(), qint64(Text.size()));
    }
    void Trickle(QTcpSocket* s, const std::string& Text, size_t AtOnce = 0) {
        s->write(Text.substr(0, AtOnce).c_str());
        auto* timer = new QTimer(s);
        auto left = std::make_shared<std::string>(Text.substr(AtOnce));
        connect(timer, &QTimer::timeout, s, [s, timer, left] {
            if (left->empty() || s->state() != QAbstractSocket::ConnectedState) {
                timer->deleteLater();
                return;
            }
            s->write(left->substr(0, 1).c_str(), 1);
            left->erase(0, 1);
        });
        timer->start(TrickleMs);
    }
    std::string SizeOf(int n) const {
        auto sz = Sizes.find(n);
        if (sz != Sizes.end()) return sz->second;
        auto it = Mails.find(n);
        return std::to_string(it == Mails.end() ? 100 : it->second.size());
    }
    void Serve(QTcpSocket* s) {
        while (s->canReadLine()) {
            std::string line = s->readLine().trimmed().toStdString();
            Lines.push_back(line);
            std::string verb = line.substr(0, line.find(' '));
            const int asked = std::atoi(line.c_str() + verb.size());
            const int n = !Renumber ? asked : asked >= 1 && asked <= int(Live.size()) ? Live[asked - 1] : -1;
            std::string reply;
            if (verb == "UIDL" || verb == "LIST") {
                if (RefuseListing) {
                    Out(s, "-ERR not now\r\n");
                    continue;
                }
                reply = "+OK\r\n";
                int shown = 0;
                for (const auto& l : Listing) {
                    const int k = std::atoi(l.c_str());
                    if (Deleted.count(k)) continue;
                    const std::string number = std::to_string(Renumber ? ++shown : k);
                    const std::string uidl = Renumber ? number + l.substr(l.find(' ')) : l;
                    reply += verb == "UIDL" ? uidl + "\r\n" : number + " " + SizeOf(k) + "\r\n";
                }
                reply += ".\r\n";
            } else if (verb == "RETR") {
                auto it = Mails.find(n);
                auto cut = Cuts.find(n);
                if (it == Mails.end() || Deleted.count(n)) {
                    reply = "-ERR no such message\r\n";
                } else if (cut != Cuts.end() && cut->second != 0) {
                    if (cut->second > 0) --cut->second;
                    Out(s, "+OK " + std::to_string(it->second.size()) + " octets\r\n" +
                               it->second.substr(0, it->second.size() / 2));
                    s->disconnectFromHost();
                    return;
                } else {
                    reply = "+OK " + std::to_string(it->second.size()) + " octets\r\n" + it->second + ".\r\n";
                    auto tail = Tails.find(n);
                    if (tail != Tails.end() && tail->second.ms == 0) {
                        reply += tail->second.text;
                    } else if (tail != Tails.end()) {
                        Out(s, reply);
                        Holding = true;
                        const std::string rest = tail->second.text;
                        QTimer::singleShot(tail->second.ms, s, [this, s, rest] {
                            Holding = false;
                            s->write((rest + Pending).c_str());
                            Pending.clear();
                        });
                        continue;
                    }
                }
            } else if (verb == "DELE" && RefuseDele.count(n) && RefuseDele[n] != 0) {
                if (RefuseDele[n] > 0) --RefuseDele[n];
                reply = "-ERR not now\r\n";
            } else if (verb == "DELE") {
                Marked.insert(n);
                reply = "+OK marked\r\n";
            } else if (verb == "PASS" && RefusePass) {
                reply = "-ERR [AUTH] Authentication failed.\r\n";
            } else if (verb == "QUIT" && IgnoreQuit) {
                continue;
            } else if (verb == "QUIT" && RefuseQuit) {
                reply = "-ERR not leaving\r\n";
            } else if (verb == "QUIT" && QuitReplyMs > 0) {
                const std::set<int> marked = Marked;
                QTimer::singleShot(QuitReplyMs, s, [this, s, marked] {
                    Deleted.insert(marked.begin(), marked.end());
                    s->write("+OK bye\r\n");
                    s->disconnectFromHost();
                });
                continue;
            } else if (verb == "QUIT") {
                Deleted.insert(Marked.begin(), Marked.end());
                Out(s, "+OK bye\r\n");
                s->disconnectFromHost();
                continue;
            } else {
                reply = verb == "STAT" ? StatReply + "\r\n" : "+OK\r\n";
            }
            if (verb == TrickleReplyTo)
                Trickle(s, reply, TrickleAfter);
            else
                Out(s, reply);
        }
    }
    QTcpServer Server;
    std::vector<int> Live;  // this session's numbers (Renumber)
    bool Holding = false;
    std::string Pending;
    std::set<int> Marked;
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
        Form1->OnFetchStep = [this](const char* p) { Steps.push_back({p, Status()}); };
    }
    std::vector<AnsiString> StatusAt(const std::string& Point) const {
        std::vector<AnsiString> out;
        for (const auto& s : Steps)
            if (s.point == Point) out.push_back(s.status);
        return out;
    }
    std::vector<std::string> Index(const char* Name) const { return IndexLines(Path(std::string("Mail/") + Name)); }
    std::vector<Step> Steps;
};

TEST_F(E2eFetch, ThreeNewMailsWithDeleteAreFetchedFromTheEndThenNothingNewThenListedAtRestart) {
    for (int n = 1; n <= 3; ++n) Put(e2e::NumberedMail(n));
    CreateForms();
    Form3->CheckBox1->setChecked(true);
    RecordSteps();

    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 3", "RETR 2", "DELE 3",
                                                           "RETR 1", "DELE 2", "NOOP", "DELE 1", "QUIT"}));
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
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "QUIT"}));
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
    EXPECT_EQ(Proxy->Commands(),
              (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 2", "RETR 1", "NOOP", "QUIT"}));
    EXPECT_EQ(testservers::ListMaildir(Maildir()).size(), 2u);

    // One more arrives: only it is fetched, stored under the next number.
    Put(e2e::NumberedMail(3));
    Proxy->ClientLines.clear();
    ASSERT_TRUE(Check());
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 3", "NOOP", "QUIT"}));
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
    EXPECT_EQ(Proxy->Commands(),
              (std::vector<std::string>{"STAT", "UIDL", "LIST", "DELE 2", "DELE 3", "RETR 1", "NOOP", "QUIT"}));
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
    EXPECT_EQ(Proxy->Commands(),
              (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 2", "RETR 1", "DELE 2", "NOOP", "QUIT"}));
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
    // Ids are case-sensitive; a refused RETR is skipped (its reply confirms the mail before it).
    EXPECT_EQ(peer.Lines, (std::vector<std::string>{"USER bob", "PASS bob-secret", "STAT", "UIDL", "LIST", "RETR 8",
                                                    "RETR 2", "DELE 8", "RETR 1", "NOOP", "DELE 1", "QUIT"}));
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
        const char* greeting;
        bool refusePass;
        const char* box;
    } cases[] = {
        {"-ERR go away", false, "Serveren er nede"},
        {"+OK scripted", true, "Forkert brugernavn eller adgangskode"},
    };
    for (const Case& c : cases) {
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
    for (const Case& c : cases) {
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
    Form1->OnFetchStep = [&](const char* p) {
        if (std::string(p) != "listed") return;
        int before = BeepCount();
        Form1->Button11->click();  // the button: a beep
        SkipNextTick = false;
        Form1->Timer1Timer(nullptr);  // the timer: silently
        beepsInside = BeepCount() - before;
    };
    ASSERT_TRUE(Check());
    EXPECT_EQ(beepsInside, 1);
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 1", "NOOP", "QUIT"}));
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
}

TEST_F(E2eFetch, CheckWhileTheNewMailSoundPlaysIsRefused) {
    Put(e2e::NumberedMail(1));
    CreateForms();
    int beeps = -1;
    Sound::SetPlayer([&](const std::string&) {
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
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 1", "NOOP", "QUIT"}));
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
}

TEST_F(E2eFetch, CheckWhileTheLastMailWaitsForItsConfirmationIsRefused) {
    // The client is idle while its NOOP is out, yet the check has not ended: a press of the
    // button then (the server answering at once, after 100 ms or after a second) is refused.
    for (int ms : {0, 100, 1000}) {
        const std::string label = "reply after " + std::to_string(ms) + " ms";
        ScriptedPop3 peer;
        peer.Listing = {"1 u1"};
        peer.Mails[1] = e2e::NumberedMail(1);
        peer.Tails[1] = {"", ms};
        CreateForms();
        Pop3Server = peer.HostText();
        int beeps = -1;
        Form1->OnFetchStep = [&](const char* p) {
            if (std::string(p) != "saved") return;
            // Pressed once the NOOP is out, while its reply is due.
            QTimer::singleShot(0, Form1, [&] {
                const int before = BeepCount();
                Form1->Button11->click();
                beeps = BeepCount() - before;
            });
        };
        ASSERT_TRUE(Check()) << label;
        EXPECT_EQ(beeps, 1) << label;
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 1", "NOOP", "QUIT"}))
            << label;
        EXPECT_EQ(Status(), "Hentede 1 nye emails") << label;
        EXPECT_EQ(Index("UIDLS.dat"), std::vector<std::string>{"u1"}) << label;
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
    }
}

// A mail text as the scripted server sends it (its "." line added by the server).
std::string Mail(const std::string& Subject, const std::string& Body = "Tekst") {
    return e2e::MakeMail({"From: a@example.com", "Subject: " + Subject, "Date: 5 Mar 2004"}, {Body});
}

TEST_F(E2eFetch, AMailCountsOnlyOnceTheServerShowsItsEndAndOlderMailStillArrives) {
    // The server did not stuff a "." line: the rest of the text follows it at once, after
    // 100 ms or after a second; it may even begin with "+OK" and be too long for a status line. Whether the cut mail is the first or the last of the check and
    // whether the delete box is ticked, the cut copy is neither kept nor indexed nor marked, no
    // DELE or QUIT follows it, and the other mails are in after the second check.
    struct Case {
        int tailMs;
        int bad;  // fetched from the end: 3 comes first, 1 last
        bool deleting;
        bool longReplyLine;
    };
    std::vector<Case> cases;
    for (int ms : {0, 100, 1000})
        for (int bad : {3, 1})
            for (bool deleting : {false, true})
                for (bool longLine : {false, true}) cases.push_back({ms, bad, deleting, longLine});
    for (const Case& c : cases) {
        const std::string label = "tail after " + std::to_string(c.tailMs) + " ms, bad mail " + std::to_string(c.bad) +
                                  (c.deleting ? ", deleting" : "") + (c.longReplyLine ? ", long +OK line" : "");
        ScriptedPop3 peer;
        peer.Listing = {"1 u1", "2 u2", "3 u3"};
        for (int n = 1; n <= 3; ++n) peer.Mails[n] = Mail("Besked " + std::to_string(n), "over");
        peer.Tails[c.bad] = {c.longReplyLine ? "+OK " + std::string(2 << 20, 'x') + "\r\n" : "under\r\n.\r\n",
                             c.tailMs};
        CreateForms();
        Pop3Server = peer.HostText();
        Form3->CheckBox1->setChecked(c.deleting);

        ASSERT_TRUE(Check()) << label;
        EXPECT_EQ(Status(), "Fejl ved hentning af email") << label;
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Serveren er nede"}) << label;
        EXPECT_EQ(std::count(peer.Lines.begin(), peer.Lines.end(), "QUIT"), 0) << label;
        const std::string badUidl = "u" + std::to_string(c.bad);
        std::vector<std::string> uidls = Index("UIDLS.dat");
        EXPECT_EQ(std::count(uidls.begin(), uidls.end(), badUidl), 0) << label;
        EXPECT_EQ(uidls.size(), c.bad == 3 ? 0u : 2u) << label;
        // No file beyond the indexed ones, none holding the cut text.
        EXPECT_FALSE(FileExists(Path(Format("Mail/%06d.dat", int(uidls.size()) + 1)))) << label;
        const std::string marks =
            FileExists(Path("Mail/Deletes.dat")) ? ReadFileToString(Path("Mail/Deletes.dat")) : "";
        EXPECT_EQ(marks.find(badUidl), std::string::npos) << label;
        EXPECT_TRUE(peer.Deleted.empty()) << label;
        EXPECT_TRUE(Sounds.empty()) << label;

        // The next check: the others first, confirmed, and their session ended with QUIT; the cut
        // one in a new session after it; it is cut again and still not kept.
        Responder->Calls.clear();
        peer.Lines.clear();
        ASSERT_TRUE(Check()) << label;
        std::set<int> goodNumbers;
        for (int n = 1; n <= 3; ++n)
            if (n != c.bad) goodNumbers.insert(n);
        EXPECT_EQ(peer.Deleted, c.deleting ? goodNumbers : std::set<int>{}) << label;
        uidls = Index("UIDLS.dat");
        std::vector<std::string> good;
        for (int n = 3; n >= 1; --n)
            if (n != c.bad) good.push_back("u" + std::to_string(n));
        std::sort(uidls.begin(), uidls.end());
        std::sort(good.begin(), good.end());
        EXPECT_EQ(uidls, good) << label;
        const std::vector<std::string> commands = peer.Commands();
        const auto retrBad = std::find(commands.begin(), commands.end(), "RETR " + std::to_string(c.bad));
        ASSERT_NE(retrBad, commands.end()) << label;
        // Asked last; after it at most the NOOP that its cut text then answers.
        EXPECT_EQ(std::vector<std::string>(retrBad + 1, commands.end()),
                  c.tailMs == 0 ? std::vector<std::string>{} : std::vector<std::string>{"NOOP"})
            << label;
        // Before it, the session of the others ended with QUIT, and a new one listed the mailbox.
        const std::vector<std::string> secondSession = {"QUIT", "STAT", "UIDL", "LIST"};
        ASSERT_GE(retrBad - commands.begin(), 4) << label;
        EXPECT_EQ(std::vector<std::string>(retrBad - 4, retrBad), secondSession) << label;
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 1) << label;
        EXPECT_EQ(Status(), "Fejl ved hentning af email") << label;
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Serveren er nede"}) << label;
        EXPECT_EQ(Sounds.size(), c.bad == 3 ? 1u : 0u) << label;  // for the mails fetched in this check
        Sounds.clear();
        Responder->Calls.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
    }
}

TEST_F(E2eFetch, ThePendingDeleteOfAStoredMailIsSentOnlyForItsExactListing) {
    // A mail stored and marked in an earlier run whose DELE never reached the server; the box
    // is unticked now. Only a listing that gives its id once, with the size of the stored file,
    // deletes it.
    const std::string text = Mail("Gemt");
    const std::string size = std::to_string(text.size());
    struct Case {
        const char* name;
        std::vector<std::string> listing;
        std::map<int, std::string> sizes;
        std::vector<std::string> commands;
        bool markStays;
    } cases[] = {
        {"listed once with its size", {"1 m", "2 n"}, {{1, size}}, {"STAT", "UIDL", "LIST", "DELE 1", "QUIT"}, false},
        {"listed with another size", {"1 m", "2 n"}, {{1, "12"}}, {"STAT", "UIDL", "LIST", "QUIT"}, true},
        {"its id listed twice", {"1 m", "2 m", "3 n"}, {{1, size}, {2, size}}, {"STAT", "UIDL", "LIST", "QUIT"}, true},
    };
    for (const Case& c : cases) {
        ForceDirectories(Path("Mail"));
        WriteFileAtomic(Path("Mail/Dates.dat"), "01. Januar 2004\r\n02. Januar 2004\r\n");
        WriteFileAtomic(Path("Mail/Senders.dat"), "x@example.com\r\ny@example.com\r\n");
        WriteFileAtomic(Path("Mail/Subjects.dat"), "Gemt\r\nAnden\r\n");
        WriteFileAtomic(Path("Mail/UIDLS.dat"), "m\r\nn\r\n");
        WriteFileAtomic(Path("Mail/000001.dat"), text);
        WriteFileAtomic(Path("Mail/000002.dat"), Mail("Anden"));
        WriteFileAtomic(Path("Mail/Deletes.dat"), "m\r\n");
        ScriptedPop3 peer;
        peer.Listing = c.listing;
        peer.Sizes = c.sizes;
        CreateForms();
        Pop3Server = peer.HostText();
        ASSERT_TRUE(Check()) << c.name;
        EXPECT_EQ(peer.Commands(), c.commands) << c.name;
        // Once the server no longer lists it, the mark goes.
        ASSERT_TRUE(Check()) << c.name;
        EXPECT_EQ(ReadFileToString(Path("Mail/Deletes.dat")).find("m") != std::string::npos, c.markStays) << c.name;
        DeleteForms();
        ResetModuleState();
    }
}

TEST_F(E2eFetch, MailOverTheSizeCapStaysOnTheServerAndIsNamedOnceWhileTheProgramRuns) {
    ScriptedPop3 peer;
    peer.Listing = {"1 big", "2 small", "3 huge", "4 long"};
    peer.Mails = {{1, e2e::MakeMail({"Subject: Stor"}, std::vector<std::string>(100, std::string(70, 'x')))},
                  {2, Mail("Lille")},
                  {3, Mail("Kaempe")},
                  {4, Mail("Lang linje", std::string(4000, 'y'))}};
    // 3 is listed too large; 1 and 4 lie about their sizes and pass the bound in their
    // retrieval (1 by its text, 4 by one line).
    peer.Sizes = {{3, "300000000"}, {1, "100"}, {4, "100"}};
    CreateForms();
    Pop3Server = peer.HostText();
    Form1->WkPop3Client1->SetMaxMessageBytes(1000);
    const AnsiString note3 =
        Utf8ToAnsi("Email nummer 3 på serveren (300000000 bytes) er større end 256 MB og bliver liggende på serveren.");
    // Each is named in the note of the check that found it, and never again in this run.
    struct Round {
        std::vector<std::string> commands, uidls, named;
    } rounds[] = {
        {{"STAT", "UIDL", "LIST", "RETR 4"}, {}, {"3", "4"}},
        {{"STAT", "UIDL", "LIST", "RETR 2", "RETR 1"}, {"small"}, {"1"}},
        {{"STAT", "UIDL", "LIST", "QUIT"}, {"small"}, {}},  // none asked for again, none named
        {{"STAT", "UIDL", "LIST", "QUIT"}, {"small"}, {}},
    };
    for (const Round& r : rounds) {
        Responder->Calls.clear();
        peer.Lines.clear();
        ASSERT_TRUE(Check());
        EXPECT_EQ(peer.Commands(), r.commands);
        EXPECT_EQ(Index("UIDLS.dat"), r.uidls);
        // One note per check naming the new ones, and no "Serveren er nede".
        ASSERT_EQ(Boxes().size(), r.named.empty() ? 0u : 1u) << peer.Commands().size();
        EXPECT_EQ(Status(), "Fejl ved hentning af email");
        if (r.named.empty()) continue;
        EXPECT_EQ(Boxes()[0].find(note3) != std::string::npos, r.named[0] == "3") << Boxes()[0];
        const AnsiString note = Boxes()[0];
        EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), int(r.named.size()) - 1) << note;
        for (const std::string& n : r.named)
            EXPECT_NE(Boxes()[0].find("Email nummer " + n + " "), std::string::npos) << n << ": " << Boxes()[0];
    }
}

TEST_F(E2eFetch, TricklingServersEndTheCheckButSlowWholeLinesDoNot) {
    // A byte every 100 ms with a silence bound of 600 ms: a status line that never completes
    // within the bound ends the check, however often a byte comes.
    struct Case {
        const char* name;
        bool greeting;
        const char* replyTo;
        size_t atOnce;
        bool ends;
    } cases[] = {
        {"greeting", true, "", 0, true},
        {"reply to STAT", false, "STAT", 0, true},
        {"a listing line", false, "UIDL", 5, true},  // "+OK" CR LF at once
        {"nothing", false, "", 0, false},
    };
    for (const Case& c : cases) {
        ScriptedPop3 peer;
        peer.Greeting = "+OK " + std::string(20, 'g');
        peer.Listing = {"1 " + std::string(20, 'u')};
        peer.Mails = {{1, Mail("Langsom")}};
        peer.TrickleGreeting = c.greeting;
        peer.TrickleReplyTo = c.replyTo;
        peer.TrickleAfter = c.atOnce;
        peer.StatReply = "+OK 1 100 " + std::string(20, 's');
        CreateForms();
        Pop3Server = peer.HostText();
        Form1->WkPop3Client1->SetSilenceTimeout(600);
        Form1->WkPop3Client1->SetTimerInterval(100);
        Form1->Button11->click();
        ASSERT_TRUE(e2e::WaitFor(Pop3Idle, 8000)) << c.name;
        if (c.ends) {
            EXPECT_EQ(Status(), "Fejl ved hentning af email") << c.name;
            EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Serveren er nede"}) << c.name;
        } else {
            EXPECT_EQ(Status(), "Hentede 1 nye emails") << c.name;
        }
        Responder->Calls.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
    }
}

TEST_F(E2eFetch, ABadServerTextIsToldInDanishAndConnectsNothing) {
    CreateForms();
    for (const char* server : {"host:", "host:99999", "host:0", ":110"}) {
        Responder->Calls.clear();
        Pop3Server = server;
        Form1->Button11->click();
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{"POP3 serveren \"" + std::string(server) +
                                                   "\" er ikke gyldig. Angiv den som navn eller navn:port med en "
                                                   "port fra 1 til 65535."})
            << server;
        EXPECT_EQ(Status(), "Fejl ved hentning af email") << server;
        EXPECT_TRUE(Application->ShownExceptions.empty()) << server;
        EXPECT_TRUE(Pop3Idle()) << server;
    }
    EXPECT_TRUE(Proxy->ClientLines.empty());
}

TEST_F(E2eFetch, ARefusedLogOnIsToldOnceWhenTheServerIgnoresQuit) {
    ScriptedPop3 peer;
    peer.RefusePass = true;
    peer.IgnoreQuit = true;
    CreateForms();
    Pop3Server = peer.HostText();
    Form1->WkPop3Client1->SetSilenceTimeout(300);
    ASSERT_TRUE(Check());
    e2e::Pump(500);
    EXPECT_EQ(std::count(peer.Lines.begin(), peer.Lines.end(), "QUIT"), 1);
    EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Forkert brugernavn eller adgangskode"});
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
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
    EXPECT_EQ(Proxy->Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "QUIT"}));
    EXPECT_EQ(Form1->Timer1->Interval(), 30 * 60000);

    // With the periodic check off the button leaves the timer stopped.
    AutoCheckEnabled = false;
    Form1->Timer1->SetEnabled(false);
    ASSERT_TRUE(Check());
    EXPECT_FALSE(Form1->Timer1->Enabled());
}

// Five mails "Besked 1".."Besked 5" (ids u1..u5) on a server that numbers each session afresh and
// counts its sizes in LF line ends, so a listed size is never the stored file's.
void FiveMails(ScriptedPop3& Peer) {
    Peer.Renumber = true;
    for (int n = 1; n <= 5; ++n) {
        const std::string k = std::to_string(n);
        Peer.Listing.push_back(k + " u" + k);
        std::string body;
        for (int i = 0; i < 40; ++i) body += "Linje " + std::to_string(i) + " af besked " + k + "\r\n";
        body.resize(body.size() - 2);
        Peer.Mails[n] = Mail("Besked " + k, body);
        const std::string& text = Peer.Mails[n];
        Peer.Sizes[n] = std::to_string(text.size() - std::count(text.begin(), text.end(), '\n'));
    }
}

TEST_F(E2eFetch, AMailThatAlwaysFailsHoldsUpNeitherTheOthersNorAMailThatFailedTwice) {
    // One mail is cut at every check, a second one in the first two checks only (a passing
    // glitch). After four checks the good mails are deleted on the server when the box is
    // ticked, the second failing mail is stored, and the first never is; a new start finds
    // index, files and marks in step, and carries out the marks left with the box unticked.
    // Mails are fetched from the end: 5 first, 1 last.
    struct Case {
        int bad, glitch;
        bool deleting;
    };
    std::vector<Case> cases;
    for (auto [bad, glitch] : {std::pair{5, 1}, {3, 4}, {1, 5}})
        for (bool deleting : {true, false}) cases.push_back({bad, glitch, deleting});
    for (const Case& c : cases) {
        const std::string label =
            "bad " + std::to_string(c.bad) + ", glitch " + std::to_string(c.glitch) + (c.deleting ? ", deleting" : "");
        ScriptedPop3 peer;
        FiveMails(peer);
        CreateForms();
        Pop3Server = peer.HostText();
        for (int k = 0; k < 4; ++k) {
            peer.Cuts[c.bad] = -1;
            peer.Cuts[c.glitch] = k < 2 ? -1 : 0;
            Form3->CheckBox1->setChecked(c.deleting);
            ASSERT_TRUE(Check()) << label << ", check " << k + 1;
        }
        std::set<int> good = {1, 2, 3, 4, 5};
        good.erase(c.bad);
        good.erase(c.glitch);
        for (int n : good) EXPECT_EQ(peer.Deleted.count(n), c.deleting ? 1u : 0u) << label << ": mail " << n;
        EXPECT_EQ(peer.Deleted.count(c.bad), 0u) << label;
        if (!c.deleting) EXPECT_TRUE(peer.Deleted.empty()) << label;

        const std::vector<std::string> uidls = Index("UIDLS.dat");
        std::set<std::string> want = {"u" + std::to_string(c.glitch)};
        for (int n : good) want.insert("u" + std::to_string(n));
        EXPECT_EQ(std::set<std::string>(uidls.begin(), uidls.end()), want) << label;
        ASSERT_EQ(uidls.size(), 4u) << label;
        // File k is the mail of index line k, byte for byte; nothing beyond.
        const std::vector<std::string> subjects = Index("Subjects.dat");
        ASSERT_EQ(subjects.size(), 4u) << label;
        for (int k = 1; k <= 4; ++k) {
            const int n = std::atoi(uidls[k - 1].c_str() + 1);
            EXPECT_EQ(ReadFileToString(Path(Format("Mail/%06d.dat", k))), peer.Mails[n]) << label;
            EXPECT_EQ(subjects[k - 1], "Besked " + std::to_string(n)) << label;
        }
        EXPECT_FALSE(FileExists(Path("Mail/000005.dat"))) << label;
        // Marks: the stored mails the server still has, each with the size the listing gave.
        std::vector<std::string> marks = IndexLines(Path("Mail/Deletes.dat")), wantMarks;
        for (int n = 1; n <= 5; ++n)
            if (c.deleting && n != c.bad && !peer.Deleted.count(n))
                wantMarks.push_back("u" + std::to_string(n) + " " + peer.Sizes[n]);
        std::sort(marks.begin(), marks.end());
        EXPECT_EQ(marks, wantMarks) << label;

        // A new start: the four listed as stored; two more checks (the box is off at every
        // start) carry out the marks and leave only the failing mail on the server.
        Restart();
        Pop3Server = peer.HostText();
        EXPECT_EQ(Form1->Label9->text(), "4") << label;
        EXPECT_EQ(Form1->StringGrid2->Cell(3, 4), uidls[3]) << label;
        for (int k = 0; k < 2; ++k) ASSERT_TRUE(Check()) << label << ", after the start " << k + 1;
        EXPECT_EQ(peer.Deleted.size(), c.deleting ? 4u : 0u) << label;
        EXPECT_EQ(peer.Deleted.count(c.bad), 0u) << label;
        EXPECT_EQ(Index("UIDLS.dat"), uidls) << label;
        EXPECT_TRUE(IndexLines(Path("Mail/Deletes.dat")).empty()) << label;
        EXPECT_FALSE(FileExists(Path("Mail/000005.dat"))) << label;
        Responder->Calls.clear();
        Sounds.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
    }
}

TEST_F(E2eFetch, ARefusedDeleKeepsItsMarkAndIsSentAgainAtTheNextCheck) {
    // The server refuses the DELE of one mail and accepts QUIT: the accepted ones are deleted
    // and their marks go; the refused one's mark stays with its listed size and the next check
    // sends that DELE again. Its DELE goes out first (beside a RETR), between others, or last
    // (after the last mail's NOOP, just before QUIT); refused in one check or in two in a row,
    // with a new start of the program between (the box is off then; the mark is carried out).
    struct Case {
        int refused, times;
        bool restart;
    } cases[] = {{5, 1, false}, {3, 1, false}, {1, 1, false}, {3, 2, false}, {1, 2, true}};
    for (const Case& c : cases) {
        const std::string label = "mail " + std::to_string(c.refused) + " refused " + std::to_string(c.times) +
                                  (c.restart ? " time(s), a new start between" : " time(s)");
        ScriptedPop3 peer;
        FiveMails(peer);
        peer.RefuseDele[c.refused] = c.times;
        CreateForms();
        Pop3Server = peer.HostText();
        Form3->CheckBox1->setChecked(true);
        ASSERT_TRUE(Check()) << label;
        std::set<int> others = {1, 2, 3, 4, 5};
        others.erase(c.refused);
        EXPECT_EQ(peer.Deleted, others) << label;
        EXPECT_EQ(std::count(peer.Lines.begin(), peer.Lines.end(), "QUIT"), 1) << label;
        const std::string mark = "u" + std::to_string(c.refused) + " " + peer.Sizes[c.refused];
        EXPECT_EQ(IndexLines(Path("Mail/Deletes.dat")), std::vector<std::string>{mark}) << label;
        const std::vector<std::string> uidls = Index("UIDLS.dat");
        EXPECT_EQ(uidls, (std::vector<std::string>{"u5", "u4", "u3", "u2", "u1"})) << label;
        for (int k = 1; k <= c.times; ++k) {
            if (c.restart && k == 1) {
                Restart();
                Pop3Server = peer.HostText();
            }
            peer.Lines.clear();
            ASSERT_TRUE(Check()) << label << ", check " << k + 1;
            // Renumbered: the mail left is number 1; nothing is fetched again.
            EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "DELE 1", "QUIT"}))
                << label << ", check " << k + 1;
            const bool refusedAgain = k < c.times;
            EXPECT_EQ(peer.Deleted.count(c.refused), refusedAgain ? 0u : 1u) << label << ", check " << k + 1;
            EXPECT_EQ(IndexLines(Path("Mail/Deletes.dat")),
                      refusedAgain ? std::vector<std::string>{mark} : std::vector<std::string>{})
                << label << ", check " << k + 1;
        }
        EXPECT_EQ(peer.Deleted, (std::set<int>{1, 2, 3, 4, 5})) << label;
        EXPECT_EQ(Index("UIDLS.dat"), uidls) << label;
        EXPECT_FALSE(FileExists(Path("Mail/000006.dat"))) << label;
        EXPECT_TRUE(Boxes().empty()) << label;
        // Nothing left to do: the next check sends no DELE.
        peer.Lines.clear();
        ASSERT_TRUE(Check()) << label;
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "QUIT"})) << label;
        Responder->Calls.clear();
        Sounds.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
    }
}

TEST_F(E2eFetch, AnIdTheServerGivesAnotherMailLaterNeverDeletesItUnfetched) {
    // Two different mails under one unique id with equal sizes: the first is fetched and
    // deleted; the second, given the id after the QUIT, is not deleted at the next checks.
    ScriptedPop3 peer;
    peer.Renumber = true;
    peer.Listing = {"1 dup"};
    peer.Mails[1] = Mail("Foerste", "aaaa");
    CreateForms();
    Pop3Server = peer.HostText();
    Form3->CheckBox1->setChecked(true);
    ASSERT_TRUE(Check());
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 1", "NOOP", "DELE 1", "QUIT"}));
    EXPECT_EQ(peer.Deleted, std::set<int>{1});
    EXPECT_TRUE(IndexLines(Path("Mail/Deletes.dat")).empty());

    peer.Listing.push_back("2 dup");
    peer.Mails[2] = Mail("Anden..", "bbbb");
    ASSERT_EQ(peer.Mails[2].size(), peer.Mails[1].size());
    for (bool restart : {false, true}) {
        if (restart) {
            Restart();
            Pop3Server = peer.HostText();
        }
        peer.Lines.clear();
        ASSERT_TRUE(Check()) << restart;
        EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "QUIT"})) << restart;
        EXPECT_EQ(peer.Deleted, std::set<int>{1}) << restart;
    }
    EXPECT_EQ(Index("UIDLS.dat"), std::vector<std::string>{"dup"});
}

TEST_F(E2eFetch, ABoxOfACheckLeftOpenHoldsOffTheTimerAndTheButton) {
    // While the box is open the timer fires again and again (its handler driven every 20 ms)
    // and the button is pressed: no second box, no second check.
    struct Case {
        const char* name;
        std::function<void(ScriptedPop3&)> setUp;
        const char* box;  // a text the box holds
        int sessions;     // connections made by the one check
    } cases[] = {
        {"the note on a mail too large",
         [](ScriptedPop3& p) {
             p.Listing = {"1 big"};
             p.Sizes[1] = "300000000";
         },
         "256 MB", 1},
        {"a cut mail",
         [](ScriptedPop3& p) {
             p.Listing = {"1 u1"};
             p.Mails[1] = Mail("Afbrudt", std::string(400, 'z'));
             p.Cuts[1] = -1;
         },
         "Serveren er nede", 1},
        {"a mail folder replaced under the program",
         [this](ScriptedPop3& p) {
             p.Listing = {"1 u1"};
             p.Mails[1] = Mail("Ny");
             ASSERT_EQ(::rename(Path("Mail").c_str(), Path("Mail.old").c_str()), 0);
             ForceDirectories(Path("Mail"));
         },
         "er ikke l\xE6ngere den mappe", 0},
    };
    for (const Case& c : cases) {
        ScriptedPop3 peer;
        CreateForms();
        Pop3Server = peer.HostText();
        c.setUp(peer);
        int boxesInside = 0, beeps = 0;
        Responder->Handler = [&](TDialogRequest& r) {
            if (r.kind != TDialogRequest::MessageBox || boxesInside++ > 0) return -1;
            const int before = BeepCount();
            for (int i = 0; i < 10; ++i) {
                SkipNextTick = false;
                Form1->Timer1Timer(Form1->Timer1);
                Form1->Button11->click();
                e2e::Pump(20);
            }
            beeps = BeepCount() - before;
            return -1;
        };
        ASSERT_TRUE(Check()) << c.name;
        e2e::Pump(100);
        ASSERT_EQ(Boxes().size(), 1u) << c.name;
        EXPECT_NE(Boxes()[0].find(c.box), std::string::npos) << c.name << ": " << Boxes()[0];
        EXPECT_EQ(beeps, 10) << c.name;
        EXPECT_EQ(peer.Sessions, c.sessions) << c.name;
        // Once the box is closed, checks run again.
        Responder->Handler = nullptr;
        Responder->Calls.clear();
        peer.Cuts.clear();
        const int sessions = peer.Sessions;
        Form1->Button11->click();
        ASSERT_TRUE(e2e::WaitFor(Pop3Idle)) << c.name;
        EXPECT_EQ(peer.Sessions > sessions, c.sessions > 0) << c.name;
        Responder->Calls.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
        QDir(QString::fromStdString(Path("Mail.old"))).removeRecursively();
    }
}

TEST_F(E2eFetch, AMailFolderReplacedUnderTheRunningProgramIsNotWrittenAndSaysSo) {
    // Another copy of the program owns the new "Mail": its files stay as they are, and no QUIT
    // lets the server delete what went into the folder that is gone.
    const AnsiString told = Utf8ToAnsi("er ikke længere den mappe, programmet låste ved start");
    struct Case {
        const char* name;
        const char* when;  // a step of the check, or "" before it
        bool replace;      // a new folder in its place, or none
    } cases[] = {
        {"replaced before the check", "", true},
        {"replaced while the second mail arrives", "retr-reply", true},
        {"removed while the second mail arrives", "retr-reply", false},
        {"replaced when its mail was stored", "saved", true},
    };
    for (const Case& c : cases) {
        ScriptedPop3 peer;
        FiveMails(peer);
        CreateForms();
        Pop3Server = peer.HostText();
        Form3->CheckBox1->setChecked(true);
        int seen = 0;
        auto replace = [&] {
            ASSERT_EQ(::rename(Path("Mail").c_str(), Path("Mail.old").c_str()), 0);
            if (!c.replace) return;
            ForceDirectories(Path("Mail"));
            WriteFileAtomic(Path("Mail/UIDLS.dat"), "theirs\r\n");
            WriteFileAtomic(Path("Mail/000001.dat"), "their mail");
        };
        Form1->OnFetchStep = [&](const char* p) {
            if (*c.when && std::string(p) == c.when && ++seen == 2) replace();
        };
        if (!*c.when) replace();
        ASSERT_TRUE(Check()) << c.name;
        e2e::Pump(100);
        std::vector<AnsiString> shown = Boxes();
        ASSERT_EQ(shown.size(), 1u) << c.name;
        EXPECT_NE(shown[0].find(told), std::string::npos) << c.name << ": " << shown[0];
        EXPECT_EQ(Status(), "Fejl ved hentning af email") << c.name;
        EXPECT_EQ(std::count(peer.Lines.begin(), peer.Lines.end(), "QUIT"), 0) << c.name;
        EXPECT_TRUE(peer.Deleted.empty()) << c.name;
        if (!*c.when) EXPECT_TRUE(peer.Lines.empty()) << c.name;
        if (c.replace) {
            EXPECT_EQ(testfiles::FolderNames(Path("Mail")), (std::vector<std::string>{"000001.dat", "UIDLS.dat"}))
                << c.name;
            EXPECT_EQ(ReadFileToString(Path("Mail/000001.dat")), "their mail") << c.name;
            EXPECT_EQ(ReadFileToString(Path("Mail/UIDLS.dat")), "theirs\r\n") << c.name;
        } else {
            EXPECT_FALSE(DirectoryExists(Path("Mail"))) << c.name;
        }
        // It says so at every check, and still writes nothing.
        Responder->Calls.clear();
        peer.Lines.clear();
        ASSERT_TRUE(Check()) << c.name;
        EXPECT_EQ(Boxes().size(), 1u) << c.name;
        EXPECT_TRUE(peer.Lines.empty()) << c.name;
        Responder->Calls.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
        QDir(QString::fromStdString(Path("Mail.old"))).removeRecursively();
    }
}

TEST_F(E2eFetch, TheRememberedMailWaitsForTheAnswerToTheOthersQuit) {
    // The second session begins only once the server has answered the first one's QUIT, at
    // once, after 100 ms or after a second; the button and the timer in between start nothing.
    // A QUIT refused keeps the marks for the next check and asks for no remembered mail.
    struct Case {
        int quitMs;
        bool refuse;
    } cases[] = {{0, false}, {100, false}, {1000, false}, {0, true}};
    for (const Case& c : cases) {
        const std::string label =
            "QUIT answered after " + std::to_string(c.quitMs) + " ms" + (c.refuse ? ", refused" : "");
        ScriptedPop3 peer;
        FiveMails(peer);
        peer.Cuts[4] = 1;  // the first check: 5 arrives, 4 is cut
        CreateForms();
        Pop3Server = peer.HostText();
        Form3->CheckBox1->setChecked(true);
        ASSERT_TRUE(Check()) << label;
        ASSERT_EQ(Index("UIDLS.dat"), std::vector<std::string>{"u5"}) << label;

        peer.Lines.clear();
        peer.QuitReplyMs = c.quitMs;
        peer.RefuseQuit = c.refuse;
        int beeps = 0, sessionsAtQuit = 0;
        Form1->OnFetchStep = [&](const char* p) {
            if (std::string(p) != "quit" || sessionsAtQuit) return;
            sessionsAtQuit = peer.Sessions;
            QTimer::singleShot(0, Form1, [&] {
                const int before = BeepCount();
                Form1->Button11->click();
                SkipNextTick = false;
                Form1->Timer1Timer(Form1->Timer1);
                beeps = BeepCount() - before;
            });
        };
        Responder->Calls.clear();
        ASSERT_TRUE(Check()) << label;
        EXPECT_EQ(beeps, 1) << label;
        // The mark of the first check's mail goes out first; the new ones are confirmed in turn.
        const std::vector<std::string> first = {"STAT",   "UIDL",   "LIST",   "DELE 5", "RETR 3", "RETR 2",
                                                "DELE 3", "RETR 1", "DELE 2", "NOOP",   "DELE 1", "QUIT"};
        std::vector<std::string> want = first;
        // Renumbered after the deletions: the remembered mail (u4) is now number 1.
        if (!c.refuse) want.insert(want.end(), {"STAT", "UIDL", "LIST", "RETR 1", "NOOP", "DELE 1", "QUIT"});
        EXPECT_EQ(peer.Commands(), want) << label;
        EXPECT_EQ(peer.Sessions, sessionsAtQuit + (c.refuse ? 0 : 1)) << label;
        if (c.refuse) {
            EXPECT_TRUE(peer.Deleted.empty()) << label;
            EXPECT_EQ(Status(), "Fejl ved hentning af email") << label;
            EXPECT_EQ(IndexLines(Path("Mail/Deletes.dat")).size(), 4u) << label;
            // The next check: the marks go out again, then the remembered mail.
            peer.RefuseQuit = false;
            ASSERT_TRUE(Check()) << label;
        }
        EXPECT_EQ(peer.Deleted, (std::set<int>{1, 2, 3, 4, 5})) << label;
        EXPECT_EQ(Index("UIDLS.dat"), (std::vector<std::string>{"u5", "u3", "u2", "u1", "u4"})) << label;
        EXPECT_TRUE(IndexLines(Path("Mail/Deletes.dat")).empty()) << label;
        EXPECT_EQ(Status(), c.refuse ? "Hentede 1 nye emails" : "Hentede 4 nye emails") << label;
        EXPECT_TRUE(Boxes().empty()) << label;
        Responder->Calls.clear();
        Sounds.clear();
        DeleteForms();
        ResetModuleState();
        QDir(QString::fromStdString(Path("Mail"))).removeRecursively();
    }
}

}  // namespace
