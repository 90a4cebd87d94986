// Helpers of the SMTP tests: an event-loop wait, a scripted SMTP peer and a
// client that records what it hands to the socket layer and what it raises.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "Loopback.h"
#include "WkSmtp.h"

// A QTcpServer that plays an SMTP dialogue and records what the client sent.
// Each command line is answered from the reply queue of its verb (the first
// word, upper-cased); an empty queue gives the usual success reply. The text
// after DATA is collected up to its "." line and answered from the "." queue.
class ScriptedPeer : public QObject {
public:
    ScriptedPeer();
    ~ScriptedPeer() override;

    uint16_t Port() const { return FServer.serverPort(); }
    AnsiString Host() const { return "127.0.0.1:" + std::to_string(Port()); }

    // Script: replies for a whole command line (tried first) or for its verb.
    // An empty reply text means: say nothing.
    QByteArray Greeting = "220 peer ESMTP ready\r\n";
    void Reply(const std::string& LineOrVerb, const QByteArray& Text) { FReplies[LineOrVerb].push_back(Text); }
    // Close the connection once this many bytes of message text have arrived.
    int64_t CloseAfterDataBytes = -1;
    // Answer EarlyReply once this many bytes of message text have arrived, and
    // read what follows as commands again.
    int64_t ReplyAfterDataBytes = -1;
    QByteArray EarlyReply;
    // Close the connection this many ms after a text's "." arrived, answering nothing.
    int CloseAfterTextMs = -1;
    // Inside a text, read at most SlowReadBytes every SlowReadEveryMs (a slow link).
    int SlowReadBytes = 0;
    int SlowReadEveryMs = 0;
    // Read nothing more once this many bytes of message text have arrived.
    int64_t StopReadingAfterDataBytes = -1;
    // Close the connection after answering QUIT with 221.
    bool CloseOnQuit = true;
    // Say nothing at all after the greeting.
    bool Silent = false;
    // Answer this verb ("." for the text) only after the given milliseconds.
    std::map<std::string, int> DelayMs;
    // Answer this verb with EndlessLine over and over, as fast as the client reads,
    // until the client closes the connection.
    std::string EndlessVerb;
    QByteArray EndlessLine = "250-and more\r\n";
    int64_t EndlessBytesSent = 0;

    // Record.
    std::vector<std::string> Commands;  // lines outside message texts, without CR LF
    std::vector<QByteArray> Texts;      // each message text as received, "." line included
    QByteArray Received;                // everything
    int Connections = 0;
    bool ClientClosed = false;

    void DropClients();                      // closes every connection from the server side
    std::vector<std::string> Verbs() const;  // first word of each command
    int Count(const std::string& Verb) const;

private:
    void OnConnection();
    void OnData(QTcpSocket* s);
    QByteArray Answer(const std::string& Line, const std::string& Verb);
    void Send(QTcpSocket* s, const std::string& Verb, const QByteArray& Text);
    void FeedEndless(QTcpSocket* s);

    QTcpServer FServer;
    std::map<std::string, std::deque<QByteArray>> FReplies;
    QByteArray FBuffer;
    bool FInData = false;
    QByteArray FText;
    std::vector<QTcpSocket*> FSockets;
    int64_t FReadBudget = 0;
};

// A client that records its chunks, its events in order, and exceptions that
// reach the application's display.
class RecordingClient : public TWkSmtpClient {
public:
    RecordingClient();
    ~RecordingClient() override;

    std::vector<AnsiString> Chunks;
    // One entry per event, in the order raised: "state:N", "task:N",
    // "response:STATE:CODE:TEXT", "multi:STATE:COUNT", "progress:N", "next",
    // "connecterror:CODE", "error:CODE", "idle".
    std::vector<std::string> Events;
    std::vector<std::pair<TWkSmtpStates, std::vector<AnsiString>>> MultiLines;
    std::vector<std::tuple<TWkSmtpStates, int, AnsiString>> Responses;
    std::vector<TWkSmtpTasks> Tasks;
    std::vector<TWkSmtpStates> States;
    int IdleTimeouts = 0;

    bool TaskDone() const { return !Tasks.empty(); }
    bool Has(const std::string& Event) const;
    // Events that begin with Prefix.
    int Count(const std::string& Prefix) const;
    bool HasPrefix(const std::string& Prefix) const { return Count(Prefix) > 0; }
    int IndexOf(const std::string& Event) const;
    // Calls Probe on the reply to MAIL FROM, after the reply has been recorded.
    void AtMailFromReply(std::function<void(TWkCustomSmtpClient*)> Probe);

protected:
    void PutChunk(const AnsiString& Chunk) override;
};

// Exceptions handed to the application's display while the test runs.
struct ExceptionCatcher {
    ExceptionCatcher();
    ~ExceptionCatcher();
    std::vector<std::string> Texts;
};

// A message with a sender, one recipient and a short plain text.
void FillSimpleMessage(TWkMailMessage* Msg, const AnsiString& To = "bob@localhost",
                       const std::vector<AnsiString>& Lines = {"Hello there."});
