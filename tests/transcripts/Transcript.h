// A protocol dialogue as a text file, played by a loopback peer.
//
// One step a line:
//   S: text      the server sends text and CR LF ("S:" alone: an empty line)
//   S~ text      the server sends text without a line end
//   C: text      the client must send this line next
//   C* text      the client sends lines up to and including this one
//                (a message text whose headers vary, up to its ".")
//   close        the server closes the connection
//   rest         whatever the client sends from here on is read and not judged
//                (the rest of a text the server has already answered)
//   pause MS     the server waits MS milliseconds
//   expect ...   an outcome the protocol's runner checks (see its file), by name
//   # ...        a comment; blank lines are ignored
// Consecutive S lines go out in one write, as one reply would. In S lines,
// {c*N} stands for N times the character c. When the steps run out the peer
// stays connected and silent; a client line past the last C line fails.
#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <string>
#include <vector>

struct TranscriptStep {
    enum Kind { Send, Expect, ExpectThrough, Close, Pause, Rest } kind;
    QByteArray text;  // Send: bytes; Expect: the client line
    int ms = 0;
};

struct Transcript {
    std::string name;
    std::vector<TranscriptStep> steps;
    std::vector<std::string> expects;  // the "expect" lines, without the word
    std::string error;                 // a line the file could not be read by
    bool Expects(const std::string& What) const;
    // The value of "expect Key VALUE", or Default.
    std::string ExpectValue(const std::string& Key, const std::string& Default) const;
    // A sentence about the first "expect" line whose key is none of Keys; empty when all are known.
    std::string UnknownExpect(const std::vector<std::string>& Keys) const;
};

// A name an "expect" line may use, and what it stands for.
struct TranscriptNamed {
    const char* Name;
    int Value;
};
using TranscriptNames = std::vector<TranscriptNamed>;
// The value of Name in Names; for an unknown name Error says which it is and which are known.
bool LookUpName(const TranscriptNames& Names, const std::string& What, const std::string& Name, int& Value,
                std::string& Error);
// How a session may end for the socket layer: "none", or one of its errors by name
// ("reset", "timed-out", "bad-reply", "line-too-long", "response-too-long", ...).
extern const TranscriptNames SocketErrorNames;
constexpr int NoSocketError = 0;

Transcript ReadTranscript(const std::string& Path);
// The transcript files of a folder, sorted by name.
std::vector<std::string> TranscriptFiles(const std::string& Dir);
// The test name of a transcript file: its name without ".txt", other characters than letters
// and digits made "_".
std::string TranscriptName(const std::string& Path);

// Plays one transcript to the first client that connects.
class TranscriptPeer : public QObject {
public:
    explicit TranscriptPeer(const Transcript& T);
    ~TranscriptPeer() override;
    uint16_t Port() const { return FServer.serverPort(); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

    int Connections = 0;
    bool Finished() const { return FNext == FSteps.size(); }
    // What went against the transcript, in words; empty while all went as written.
    std::vector<std::string> Faults;

private:
    void Advance();
    void OnData();
    std::vector<TranscriptStep> FSteps;
    size_t FNext = 0;
    bool FPausing = false;
    bool FClosed = false;
    bool FRest = false;
    QTcpServer FServer;
    QTcpSocket* FSocket = nullptr;
    QByteArray FBuffer;
};
