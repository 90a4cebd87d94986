// End-to-end support: the real main window against the private Dovecot and Postfix servers,
// a recording proxy in front of the POP3 server, and small helpers.
#pragma once

#include "EventLoop.h"
#include "SysUtils.h"
#include "TestFiles.h"
#include "TestServers.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Steps through real servers may take longer than the unit tests' default wait.
constexpr int E2eWaitMs = 20000;
inline bool WaitFor(const std::function<bool()>& Pred, int Ms = E2eWaitMs) { return ::WaitFor(Pred, Ms); }
using ::Pump;

// A mail with CR LF lines. Headers given as "Name: value" lines; the body as lines.
std::string MakeMail(const std::vector<std::string>& Headers, const std::vector<std::string>& Body);
// A plain mail "Besked <n>" from "Afsender <n> <a<n>@example.com>", body line "Indhold <n>".
std::string NumberedMail(int n);

// A TCP proxy from a free loopback port to the POP3 server: records every line the client
// sends and can cut the connection in the middle of a retrieval.
class RecordingProxy : public QObject {
public:
    explicit RecordingProxy(int UpstreamPort);
    ~RecordingProxy() override;
    int Port() const { return FServer.serverPort(); }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Port()); }

    // Lines sent by the client, over all connections, without their CR LF.
    std::vector<std::string> ClientLines;
    // The commands after the log-on (USER and PASS left out).
    std::vector<std::string> Commands() const;

    // Cut both sides once the server has sent CutAfterBytes of the reply to the client's
    // CutAtRetr-th RETR (counted from 1 over all connections); 0: never.
    int CutAtRetr = 0;
    int CutAfterBytes = 200;
    bool Cut() const { return FCut; }

private:
    struct Link;
    void Accept();
    QTcpServer FServer;
    int FUpstream;
    int FRetrSeen = 0;
    bool FCut = false;
    std::vector<std::unique_ptr<Link>> FLinks;
};

// Mail domain that Postfix delivers to the Dovecot users ("bob@" + MailDomain).
inline const std::string MailDomain = "vellumo.test";

// Starts one Dovecot and one Postfix for a test suite.
struct Servers {
    testservers::DovecotServer Dovecot;
    testservers::PostfixServer Postfix;
    std::string Error;
    bool Start(bool WithPostfix);
};

// The names in a folder, sorted.
using testfiles::FolderNames;
// The lines of an index file (CR LF).
std::vector<std::string> IndexLines(const std::string& Path);

}  // namespace e2e
