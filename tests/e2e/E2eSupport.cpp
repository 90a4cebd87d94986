/*
 * Support code for the end-to-end tests: it builds mail text, runs a TCP proxy between the POP3
 * client and an upstream port, starts Dovecot and optionally Postfix, and reads index files as
 * lines. Accept gives each accepted client a Link with its own upstream socket. Client bytes are
 * split into recorded lines and forwarded unchanged, or queued until the upstream connects.
 * Upstream bytes go back to the client and, after the RETR numbered CutAtRetr, are counted so the
 * reply can be cut after CutAfterBytes.
 */
#include "E2eSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace e2e {

std::string MakeMail(const std::vector<std::string>& Headers, const std::vector<std::string>& Body) {
    std::string s;
    for (const auto& h : Headers) s += h + "\r\n";
    s += "\r\n";
    for (const auto& b : Body) s += b + "\r\n";
    return s;
}

// Only the last digit of n reaches the Date seconds, so n=12 gives "10:30:02", while the subject,
// body and Message-ID carry the full number.
std::string NumberedMail(int n) {
    std::string k = std::to_string(n);
    return MakeMail({"From: Afsender " + k + " <a" + k + "@example.com>", "To: bob@localhost", "Subject: Besked " + k,
                     "Date: Fri, 05 Mar 2004 10:30:0" + std::to_string(n % 10) + " +0100",
                     "Message-ID: <besked" + k + "@example.com>"},
                    {"Indhold " + k, "Linje to af besked " + k});
}

struct RecordingProxy::Link {
    QTcpSocket* Client = nullptr;
    QTcpSocket Upstream;
    QByteArray Pending;  // client bytes before the upstream is connected
    QByteArray LineBuf;  // client bytes not yet ended by LF
    // Set on the link that carries the RETR numbered CutAtRetr; from then on ReplyBytes sums the
    // upstream bytes passed to the client.
    bool CountingReply = false;
    int ReplyBytes = 0;
};

RecordingProxy::RecordingProxy(int UpstreamPort) : FUpstream(UpstreamPort) {
    FServer.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&FServer, &QTcpServer::newConnection, this, [this] { Accept(); });
}

RecordingProxy::~RecordingProxy() {
    for (auto& l : FLinks) {
        // Handlers are disconnected before abort so the disconnected lambdas do not run on links
        // being torn down.
        QObject::disconnect(l->Client, nullptr, this, nullptr);
        QObject::disconnect(&l->Upstream, nullptr, this, nullptr);
        l->Client->abort();
        l->Upstream.abort();
        delete l->Client;
    }
}

void RecordingProxy::Accept() {
    while (QTcpSocket* c = FServer.nextPendingConnection()) {
        auto link = std::make_unique<Link>();
        Link* L = link.get();
        L->Client = c;
        // Detached from the server so that the destructor alone deletes it.
        c->setParent(nullptr);
        FLinks.push_back(std::move(link));
        QObject::connect(&L->Upstream, &QTcpSocket::connected, this, [L] {
            if (!L->Pending.isEmpty()) L->Upstream.write(L->Pending);
            L->Pending.clear();
        });
        QObject::connect(c, &QTcpSocket::readyRead, this, [this, L] {
            QByteArray data = L->Client->readAll();
            L->LineBuf += data;
            int nl;
            // Lines end at LF with a trailing CR dropped; an unfinished line waits in LineBuf, and
            // FRetrSeen counts RETR commands across all links.
            while ((nl = L->LineBuf.indexOf('\n')) >= 0) {
                QByteArray line = L->LineBuf.left(nl);
                L->LineBuf.remove(0, nl + 1);
                if (line.endsWith('\r')) line.chop(1);
                ClientLines.emplace_back(line.constData(), size_t(line.size()));
                if (line.toUpper().startsWith("RETR ")) {
                    ++FRetrSeen;
                    if (CutAtRetr > 0 && FRetrSeen == CutAtRetr) L->CountingReply = true;
                }
            }
            // The raw chunk is forwarded, not the parsed lines, so the upstream sees the client's
            // bytes exactly.
            if (L->Upstream.state() == QAbstractSocket::ConnectedState)
                L->Upstream.write(data);
            else
                L->Pending += data;
        });
        QObject::connect(&L->Upstream, &QTcpSocket::readyRead, this, [this, L] {
            QByteArray data = L->Upstream.readAll();
            if (L->CountingReply && !FCut) {
                // With CutAfterBytes 100, ReplyBytes 80 and a 50-byte chunk, room is 20: 20 bytes
                // are sent, then both sides close. FCut ensures only one cut per proxy.
                int room = CutAfterBytes - L->ReplyBytes;
                if (data.size() >= room) {
                    L->Client->write(data.left(std::max(room, 0)));
                    L->Client->flush();
                    FCut = true;
                    L->Client->disconnectFromHost();
                    L->Upstream.abort();
                    return;
                }
                L->ReplyBytes += int(data.size());
            }
            L->Client->write(data);
        });
        QObject::connect(c, &QTcpSocket::disconnected, this, [L] { L->Upstream.disconnectFromHost(); });
        QObject::connect(&L->Upstream, &QTcpSocket::disconnected, this, [L] { L->Client->disconnectFromHost(); });
        L->Upstream.connectToHost(QHostAddress::LocalHost, quint16(FUpstream));
    }
}

std::vector<std::string> RecordingProxy::Commands() const {
    std::vector<std::string> out;
    for (const auto& l : ClientLines) {
        // Only the first five characters are uppercased, so "user bob" and "pass x" are left out
        // of Commands as well.
        std::string up = l.substr(0, 5);
        for (char& ch : up) ch = char(toupper((unsigned char)ch));
        if (up.rfind("USER ", 0) == 0 || up.rfind("PASS ", 0) == 0) continue;
        out.push_back(l);
    }
    return out;
}

bool Servers::Start(bool WithPostfix) {
    if (!Dovecot.Start(&Error)) return false;
    if (!WithPostfix) return true;
    if (!Postfix.Start(Dovecot, &Error)) return false;
    // The main window only takes addresses with a dot after the at-sign: deliver the
    // users of MailDomain too.
    std::string pf = Dovecot.Dir + "/pf";
    // Adds MailDomain to the virtual domains, appends bob and alice mailbox lines to the vmailbox
    // map, then reloads Postfix with that configuration.
    std::string cmd = "postconf -c '" + pf + "' -e 'virtual_mailbox_domains = localhost, " + MailDomain +
                      "' && printf 'bob@" + MailDomain + " bob/Maildir/\\nalice@" + MailDomain +
                      " alice/Maildir/\\n' >> '" + pf + "/vmailbox' && postfix -c '" + pf + "' reload 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        Error = "postfix reconfiguration failed: " + cmd;
        return false;
    }
    return true;
}

std::vector<std::string> IndexLines(const std::string& Path) {
    // A missing file yields an empty list instead of an error.
    if (!FileExists(Path)) return {};
    return testfiles::SplitLines(ReadFileToString(Path));
}

}  // namespace e2e
