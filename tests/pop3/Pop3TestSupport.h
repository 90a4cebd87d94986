// Helpers of the POP3 and socket-layer tests: event-loop waits, a scripted
// POP3 peer and a client that records its events in order.
#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "Lines.h"
#include "Loopback.h"
#include "WkPop3.h"

// A QTcpServer that plays a POP3 dialogue and records what the client sent.
// Each command line is answered from the queue of its whole line (tried first)
// or of its verb; without a scripted reply the peer answers "+OK". Replies are
// raw bytes (CR LF included). A reply may close the connection after it.
class Pop3Peer : public QObject {
public:
    Pop3Peer();
    ~Pop3Peer() override;

    uint16_t Port() const { return FServer.serverPort(); }
    AnsiString Host() const { return "127.0.0.1:" + std::to_string(Port()); }

    QByteArray Greeting = "+OK peer ready\r\n";
    void Reply(const std::string& LineOrVerb, const QByteArray& Text, bool CloseAfter = false) {
        FReplies[LineOrVerb].push_back({Text, CloseAfter});
    }
    // Answers QUIT with "+OK bye" and closes (default true).
    bool CloseOnQuit = true;

    std::vector<std::string> Commands;  // without CR LF
    int Connections = 0;
    void CloseClient();
    void Send(const QByteArray& Bytes);  // to the clients connected now

private:
    struct Step {
        QByteArray Text;
        bool Close;
    };
    void OnConnection();
    void OnData(QTcpSocket* s);

    QTcpServer FServer;
    std::map<std::string, std::deque<Step>> FReplies;
    QByteArray FBuffer;
    std::vector<QTcpSocket*> FSockets;
};

// A client whose events are recorded, one text per event, in the order raised:
// "state:N" (posted notice), "resp:STATE:CODE:TEXT", "multi:STATE:COUNT",
// "msg", "top", "task:TASK:COUNT", "error:CODE:TEXT", "progress".
class RecordingPop3 : public TWkPop3Client {
public:
    RecordingPop3();
    std::vector<std::string> Events;
    std::vector<std::string> Lines;        // lines of the last multi-line/task list
    std::vector<AnsiString> MessageTexts;  // text of each message received
    std::vector<TWkPop3States> Notices;    // posted state changes
    std::function<void()> AfterTaskComplete;
    std::function<void()> AfterMessage;
    std::function<void(const AnsiString& Code)> AfterResponse;
    std::function<void()> AfterError;
    bool Has(const std::string& prefix) const;
    int Count(const std::string& prefix) const;
    std::vector<std::string> Matching(const std::string& prefix) const;
};

// A client for session tests: user bob, a fast timer and short time-outs
// (silence 500 ms, connect 300 ms).
void PrepareSessionClient(RecordingPop3& C);

// The text of a message object's message stream.
AnsiString MessageText(TWkMailMessage* m);

// The application's fetch: list, fetch from the last listed message back, DELE
// each one stored (not one that failed to decode), QUIT at the end; on an error,
// Quit (as its error handler does).
struct AppFetch {
    explicit AppFetch(RecordingPop3& c) : C(c) {
        C.AfterTaskComplete = [this] {
            pending.clear();
            if (C.Events.back().rfind("task:3:", 0) == 0)
                for (const auto& l : C.Lines) pending.push_back(std::stoi(C.ExtractFirstPart(l)));
            Next();
        };
        C.AfterMessage = [this] {
            const bool store = !C.GetMessageDecodeFailed();
            if (store) {
                C.Delete(current);
                stored.push_back(current);
            }
            Next();
        };
        C.AfterError = [this] {
            retrieveFailed = C.GetRetrieveFailed();
            C.Quit();
        };
    }
    void Next() {
        if (pending.empty()) {
            C.Quit();
            return;
        }
        current = pending.back();
        pending.pop_back();
        C.Retrieve(current);
    }
    bool Idle() const { return C.State() == psNoOp && C.Task() == ptNone && !C.GetConnected(); }
    RecordingPop3& C;
    std::vector<int> pending, stored;
    int current = 0;
    bool retrieveFailed = false;
};
