// The mail check against mailboxes of many mails: listings far past any count of lines go
// through, and one past the listing's byte bound ends the check with its own box.
#include "E2eFixture.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A POP3 server whose listings are generated: mails 1..Count, each with the id "uid-" + its
// number padded with zeros to IdWidth digits. RETR is answered from Mails, other numbers with
// "-ERR". A listing goes out in chunks as the client reads it.
class LargeMailbox : public QObject {
public:
    int Count = 0;
    int IdWidth = 1;
    std::map<int, std::string> Mails;
    std::vector<std::string> Commands;
    // A mail sent slowly: its head at once, then SlowChunk bytes of one line every 100 ms,
    // SlowChunks times, then the line's end and ".".
    int SlowMail = 0;
    int SlowChunk = 0, SlowChunks = 0;
    std::string SlowHead;

    LargeMailbox() {
        Server.listen(QHostAddress::LocalHost, 0);
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = Server.nextPendingConnection()) {
                Listing.clear();  // a listing cut off with the connection before
                s->write("+OK generated\r\n");
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
                connect(s, &QTcpSocket::bytesWritten, this, [this, s] { Feed(s); });
            }
        });
    }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }
    std::string Id(int n) const {
        std::string digits = std::to_string(n);
        return "uid-" + std::string(digits.size() < size_t(IdWidth) ? IdWidth - digits.size() : 0, '0') + digits;
    }
    void CloseAll() {
        for (QTcpSocket* s : Server.findChildren<QTcpSocket*>()) s->abort();
    }
    std::vector<std::string> Verbs() const {
        std::vector<std::string> out;
        for (const auto& c : Commands)
            if (c.rfind("USER ", 0) != 0 && c.rfind("PASS ", 0) != 0) out.push_back(c);
        return out;
    }

private:
    void Serve(QTcpSocket* s) {
        while (s->canReadLine()) {
            const std::string line = s->readLine().trimmed().toStdString();
            Commands.push_back(line);
            const std::string verb = line.substr(0, line.find(' '));
            const int n = std::atoi(line.c_str() + verb.size());
            if (verb == "UIDL" || verb == "LIST") {
                s->write("+OK\r\n");
                Listing = verb;
                Next = 1;
                Feed(s);
            } else if (verb == "RETR" && n == SlowMail) {
                s->write(("+OK\r\n" + SlowHead).c_str());
                auto* timer = new QTimer(s);
                auto left = std::make_shared<int>(SlowChunks);
                connect(timer, &QTimer::timeout, s, [this, s, timer, left] {
                    if (s->state() != QAbstractSocket::ConnectedState) return timer->deleteLater();
                    if ((*left)-- == 0) {
                        s->write("\r\n.\r\n");
                        return timer->deleteLater();
                    }
                    s->write(std::string(size_t(SlowChunk), 'Q').c_str(), SlowChunk);
                });
                timer->start(100);
            } else if (verb == "RETR") {
                auto it = Mails.find(n);
                const std::string reply = it == Mails.end() ? std::string("-ERR no such message\r\n")
                                                            : "+OK " + std::to_string(it->second.size()) +
                                                                  " octets\r\n" + it->second + ".\r\n";
                s->write(reply.c_str(), qint64(reply.size()));
            } else if (verb == "QUIT") {
                s->write("+OK bye\r\n");
                s->disconnectFromHost();
            } else {
                s->write(verb == "STAT" ? "+OK 0 0\r\n" : "+OK\r\n");
            }
        }
    }
    void Feed(QTcpSocket* s) {
        while (!Listing.empty() && s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < (1 << 20)) {
            std::string chunk;
            while (chunk.size() < (256u << 10) && Next <= Count) {
                auto it = Mails.find(Next);
                chunk += std::to_string(Next) + " " +
                         (Listing == "UIDL" ? Id(Next) : std::to_string(it == Mails.end() ? 100 : it->second.size())) +
                         "\r\n";
                ++Next;
            }
            if (Next > Count) {
                chunk += ".\r\n";
                Listing.clear();
            }
            s->write(chunk.c_str(), qint64(chunk.size()));
        }
    }
    QTcpServer Server;
    std::string Listing;  // the listing being sent
    int Next = 1;
};

class E2eMailbox : public E2eTest {
protected:
    static void SetUpTestSuite() {
        WithPostfix = false;
        E2eTest::SetUpTestSuite();
    }
    // An index of Stored mails (ids as the server gives them), without their files.
    void WriteIndex(const LargeMailbox& Box, const std::vector<int>& Stored) {
        QDir().mkpath(QString::fromStdString(Path("Mail")));
        std::string dates, senders, subjects, uidls;
        for (int n : Stored) {
            dates += "05. Marts 2004\r\n";
            senders += "Afsender " + std::to_string(n) + "\r\n";
            subjects += "Gammel " + std::to_string(n) + "\r\n";
            uidls += Box.Id(n) + "\r\n";
        }
        WriteFileAtomic(Path("Mail/Dates.dat"), dates);
        WriteFileAtomic(Path("Mail/Senders.dat"), senders);
        WriteFileAtomic(Path("Mail/Subjects.dat"), subjects);
        WriteFileAtomic(Path("Mail/UIDLS.dat"), uidls);
    }
    bool CheckAt(const LargeMailbox& Box) {
        Pop3Server = Box.HostText();
        Form1->Button11->click();
        return e2e::WaitFor(Pop3Idle, 60000);
    }
};

// 150,000 mails on the server, all but the first and the last stored: the check lists them
// all, fetches the two (the last listed first), and the next check finds nothing new.
TEST_F(E2eMailbox, A150000MailListingIsCheckedWhole) {
    LargeMailbox box;
    box.Count = 150000;
    box.Mails[1] = e2e::NumberedMail(1);
    box.Mails[150000] = e2e::NumberedMail(150000);
    std::vector<int> stored;
    for (int n = 2; n < box.Count; ++n) stored.push_back(n);
    WriteIndex(box, stored);
    CreateForms();

    ASSERT_TRUE(CheckAt(box));
    EXPECT_TRUE(Boxes().empty()) << (Boxes().empty() ? "" : Boxes()[0]);
    EXPECT_EQ(box.Verbs(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 150000", "RETR 1", "NOOP", "QUIT"}));
    EXPECT_EQ(Status(), "Hentede 2 nye emails");
    const std::vector<std::string> uidls = e2e::IndexLines(Path("Mail/UIDLS.dat"));
    ASSERT_EQ(uidls.size(), stored.size() + 2);
    EXPECT_EQ(uidls[uidls.size() - 2], box.Id(150000));
    EXPECT_EQ(uidls.back(), box.Id(1));
    EXPECT_NE(ReadFileToString(Path(Format("Mail/%06d.dat", int(stored.size()) + 1))).find("Subject: Besked 150000"),
              std::string::npos);
    EXPECT_EQ(Form1->StringGrid1->Cell(2, 1), "Besked 150000");
    EXPECT_EQ(Form1->StringGrid1->Cell(2, 2), "Besked 1");

    box.Commands.clear();
    ASSERT_TRUE(CheckAt(box));
    EXPECT_EQ(box.Verbs(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "QUIT"}));
    EXPECT_EQ(Status(), "Der er ingen nye emails");
    EXPECT_TRUE(Boxes().empty());
}

// A listing past 64 MiB (2.2 million mails with 32-byte ids) ends the check with the box
// that says the mailbox is too large to list, not that the server is down; nothing is
// written, and a check of a smaller mailbox then runs as usual.
TEST_F(E2eMailbox, AListingPastItsByteBoundSaysTheMailboxIsTooLarge) {
    LargeMailbox box;
    box.Count = 2200000;
    box.IdWidth = 28;
    box.Mails[box.Count] = e2e::NumberedMail(1);
    CreateForms();

    ASSERT_TRUE(CheckAt(box));
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_NE(Boxes()[0].find(Utf8ToAnsi("Postkassen på serveren er for stor til at blive listet")), AnsiString::npos)
        << Boxes()[0];
    EXPECT_EQ(Boxes()[0].find(ServerDownText), AnsiString::npos);
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
    EXPECT_EQ(box.Verbs(), (std::vector<std::string>{"STAT", "UIDL"}));
    EXPECT_FALSE(FileExists(Path("Mail/000001.dat")));
    EXPECT_TRUE(e2e::IndexLines(Path("Mail/UIDLS.dat")).empty());

    // One mail, the same server: it arrives, without a second box.
    box.Count = 1;
    box.Mails.clear();
    box.Mails[1] = e2e::NumberedMail(1);
    box.Commands.clear();
    ASSERT_TRUE(CheckAt(box));
    EXPECT_EQ(Boxes().size(), 1u) << Boxes().back();
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
    EXPECT_EQ(e2e::IndexLines(Path("Mail/UIDLS.dat")), (std::vector<std::string>{box.Id(1)}));
}

// A mail of one long line that comes slowly but steadily (three times the silence time-out
// as a whole) is fetched; one that comes a byte now and then ends the check as a server that
// is down, storing nothing.
TEST_F(E2eMailbox, ALongLineAtASlowRateArrivesATrickleEndsTheCheck) {
    struct Case {
        int chunk;
        bool arrives;
    };
    for (const Case c : {Case{40 << 10, true}, Case{1, false}}) {
        Restart();
        LargeMailbox box;
        box.Count = 1;
        box.IdWidth = c.arrives ? 1 : 2;  // a mail not stored by the case before
        box.SlowMail = 1;
        box.SlowHead = "From: a@example.com\r\nSubject: Lang linje\r\n\r\n";
        box.SlowChunk = c.chunk;
        box.SlowChunks = 15;
        Form1->WkPop3Client1->SetTimerInterval(20);
        Form1->WkPop3Client1->SetSilenceTimeout(500);
        const size_t boxesBefore = Boxes().size();
        ASSERT_TRUE(CheckAt(box)) << c.chunk;
        const std::vector<AnsiString> all = Boxes();
        const std::vector<AnsiString> boxes(all.begin() + std::ptrdiff_t(boxesBefore), all.end());
        if (c.arrives) {
            EXPECT_TRUE(boxes.empty()) << boxes[0];
            EXPECT_EQ(Status(), "Hentede 1 nye emails");
            EXPECT_EQ(ReadFileToString(Path("Mail/000001.dat")),
                      box.SlowHead + std::string(size_t(15 * c.chunk), 'Q') + "\r\n");
        } else {
            EXPECT_EQ(boxes, std::vector<AnsiString>{ServerDownText});
            EXPECT_EQ(Status(), "Fejl ved hentning af email");
            EXPECT_EQ(box.Verbs(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "RETR 1"}));
            EXPECT_EQ(e2e::IndexLines(Path("Mail/UIDLS.dat")).size(), 1u);  // the first case's
        }
    }
}

// A large mail's file is synced beside the window. The server going away at that moment
// leaves nothing of it behind (no file, no index entry), and the next check fetches it whole;
// the same mail, the server staying, is stored and counted.
TEST_F(E2eMailbox, ALargeMailStoredBesideTheWindowCountsOnlyOnceInPlace) {
    LargeMailbox box;
    box.Count = 1;
    box.SlowMail = 1;
    box.SlowHead = "From: a@example.com\r\nSubject: Stor\r\n\r\n";
    box.SlowChunk = 256 << 10;
    box.SlowChunks = 12;
    CreateForms();
    Form1->OnFetchStep = [&](const char* p) {
        if (std::string(p) == "store-temp") box.CloseAll();
    };
    ASSERT_TRUE(CheckAt(box));
    Form1->OnFetchStep = nullptr;
    EXPECT_EQ(Status(), "Fejl ved hentning af email");
    EXPECT_TRUE(e2e::WaitFor([&] { return !Form1->Pop3Busy(); }, 10000));
    EXPECT_FALSE(FileExists(Path("Mail/000001.dat")));
    EXPECT_TRUE(e2e::IndexLines(Path("Mail/UIDLS.dat")).empty());

    box.Commands.clear();
    ASSERT_TRUE(CheckAt(box));
    EXPECT_TRUE(e2e::WaitFor([&] { return !Form1->Pop3Busy(); }, 10000));
    EXPECT_EQ(Status(), "Hentede 1 nye emails");
    // The mail failed in the first check: it is remembered and asked for in a session of its
    // own, after the others' (here none) QUIT.
    EXPECT_EQ(box.Verbs(), (std::vector<std::string>{"STAT", "UIDL", "LIST", "QUIT", "STAT", "UIDL", "LIST", "RETR 1",
                                                     "NOOP", "QUIT"}));
    EXPECT_EQ(ReadFileToString(Path("Mail/000001.dat")), box.SlowHead + std::string(12u << 18, 'Q') + "\r\n");
    EXPECT_EQ(e2e::IndexLines(Path("Mail/UIDLS.dat")), std::vector<std::string>{box.Id(1)});
    EXPECT_EQ(Form1->StringGrid1->Cell(2, 1), "Stor");
}

}  // namespace
