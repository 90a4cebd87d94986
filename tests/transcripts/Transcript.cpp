/*
 * Plays a scripted peer against a client over loopback, driven by transcript files. ReadTranscript
 * turns each file line into a step: "S:" lines are text to send with CR LF, "S~" text without one,
 * "C:" a client line that must come next, "C*" a line to skip forward to, plus "rest", "close",
 * "pause N" and "expect" outcomes kept apart for the test. TranscriptPeer accepts one connection
 * and Advance walks the steps in order, writing sends and matching client lines out of FBuffer,
 * which OnData fills. A step that needs more input returns and resumes on the next read, and every
 * mismatch or extra line goes into Faults.
 */
#include "Transcript.h"

#include <QTimer>

#include "WkSock.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <regex>

namespace {

// Each "{c*N}" becomes N copies of the single character c, and all text between matches is copied
// as is. For example, "A{x*3}B" becomes "AxxxB". This lets a transcript write very long lines in a
// few characters.
QByteArray Expanded(const std::string& Text) {
    static const std::regex repeat(R"(\{(.)\*([0-9]+)\})");
    std::string out;
    auto from = Text.cbegin();
    for (std::sregex_iterator it(Text.begin(), Text.end(), repeat), end; it != end; ++it) {
        out.append(from, (*it)[0].first);
        out.append(std::stoul((*it)[2].str()), (*it)[1].str()[0]);
        from = (*it)[0].second;
    }
    out.append(from, Text.cend());
    return QByteArray(out.data(), int(out.size()));
}

// The text after a two-character tag: one blank after the tag is not part of it.
std::string After(const std::string& Line) {
    // "S: 250 OK" gives "250 OK" and "S:x" gives "x". A line of exactly three characters keeps its
    // blank.
    return Line.size() > 3 && Line[2] == ' ' ? Line.substr(3) : Line.substr(2);
}

}  // namespace

bool Transcript::Expects(const std::string& What) const {
    // The whole expect line must match, words after the key included.
    return std::find(expects.begin(), expects.end(), What) != expects.end();
}

std::string Transcript::ExpectValue(const std::string& Key, const std::string& Default) const {
    // Key must be followed by a blank. The first such line wins and the rest of it is returned, so
    // "expect reply 250" with Key "reply" gives "250".
    for (const std::string& e : expects)
        if (e.compare(0, Key.size() + 1, Key + " ") == 0) return e.substr(Key.size() + 1);
    return Default;
}

std::string Transcript::UnknownExpect(const std::vector<std::string>& Keys) const {
    for (const std::string& e : expects)
        if (std::find(Keys.begin(), Keys.end(), e.substr(0, e.find(' '))) == Keys.end())
            return "unknown outcome \"expect " + e + "\" in " + name;
    return "";
}

// These are the names transcripts use for socket errors, with "none" mapping to no error.
const TranscriptNames SocketErrorNames = {
    {"none", NoSocketError},
    {"reset", WSAECONNRESET},
    {"timed-out", WSAETIMEDOUT},
    {"refused", WSAECONNREFUSED},
    {"bad-reply", WkErrBadReply},
    {"line-too-long", WkErrLineTooLong},
    {"response-too-long", WkErrResponseTooLong},
};

bool LookUpName(const TranscriptNames& Names, const std::string& What, const std::string& Name, int& Value,
                std::string& Error) {
    std::string known;
    for (const TranscriptNamed& n : Names) {
        if (Name == n.Name) {
            Value = n.Value;
            return true;
        }
        // The known names are gathered in table order so the error can list every valid choice.
        known += known.empty() ? n.Name : std::string(", ") + n.Name;
    }
    Error = "unknown " + What + " \"" + Name + "\" (known: " + known + ")";
    return false;
}

Transcript ReadTranscript(const std::string& Path) {
    Transcript t;
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, keeping the whole path.
    t.name = Path.substr(Path.find_last_of('/') + 1);
    std::ifstream in(Path);
    // On an open failure the loop reads nothing, so the transcript has no steps and carries this
    // error.
    if (!in) t.error = "cannot open " + Path;
    std::string line;
    while (std::getline(in, line)) {
        // The CR is dropped so files saved with CR LF read the same as those with LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 2, "S:") == 0) {
            QByteArray text = Expanded(After(line)) + "\r\n";
            // Consecutive "S:" lines merge into one write, so the client receives them in a single
            // burst.
            if (!t.steps.empty() && t.steps.back().kind == TranscriptStep::Send)
                t.steps.back().text += text;
            else
                t.steps.push_back({TranscriptStep::Send, text});
        } else if (line.compare(0, 2, "S~") == 0) {
            // "S~" sends without a line end. The zero pause that follows also flushes and yields
            // to the event loop before the next step.
            t.steps.push_back({TranscriptStep::Send, Expanded(After(line))});
            // Nothing may be joined to a line left open.
            t.steps.push_back({TranscriptStep::Pause, {}, 0});
        } else if (line.compare(0, 2, "C:") == 0) {
            const std::string text = After(line);
            t.steps.push_back({TranscriptStep::Expect, QByteArray(text.data(), int(text.size()))});
        } else if (line.compare(0, 2, "C*") == 0) {
            const std::string text = After(line);
            t.steps.push_back({TranscriptStep::ExpectThrough, QByteArray(text.data(), int(text.size()))});
        } else if (line == "rest") {
            t.steps.push_back({TranscriptStep::Rest, {}});
        } else if (line == "close") {
            t.steps.push_back({TranscriptStep::Close, {}});
        } else if (line.compare(0, 6, "pause ") == 0) {
            // stoi throws when the text after "pause " is not a number.
            t.steps.push_back({TranscriptStep::Pause, {}, std::stoi(line.substr(6))});
        } else if (line.compare(0, 7, "expect ") == 0) {
            t.expects.push_back(line.substr(7));
        } else if (t.error.empty()) {
            // Only the first unknown line is reported, and later lines are still read.
            t.error = "unknown step: " + line;
        }
    }
    return t;
}

std::string TranscriptName(const std::string& Path) {
    std::string n = Path.substr(Path.find_last_of('/') + 1);
    // The last four characters are dropped on the assumption that they are the ".txt"
    // TranscriptFiles selects. Every other non-alphanumeric character becomes "_", so
    // "auth-login.txt" gives "auth_login".
    n = n.substr(0, n.size() - 4);
    for (char& c : n)
        if (!isalnum((unsigned char)c)) c = '_';
    return n;
}

std::vector<std::string> TranscriptFiles(const std::string& Dir) {
    std::vector<std::string> files;
    if (DIR* d = ::opendir(Dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            // Names must be longer than ".txt" itself, so a file named just ".txt" is skipped.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) files.push_back(Dir + "/" + n);
        }
        ::closedir(d);
    }
    // readdir order is unspecified, so sorting keeps the test order the same on every run.
    std::sort(files.begin(), files.end());
    return files;
}

TranscriptPeer::TranscriptPeer(const Transcript& T) : FSteps(T.steps) {
    // Port 0 lets the system choose a free loopback port.
    FServer.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&FServer, &QTcpServer::newConnection, this, [this] {
        QTcpSocket* s = FServer.nextPendingConnection();
        ++Connections;
        // Only the first connection plays the script, and any later one is closed and recorded.
        if (FSocket) {
            Faults.push_back("a second connection");
            s->close();
            return;
        }
        FSocket = s;
        QObject::connect(s, &QTcpSocket::readyRead, this, [this] { OnData(); });
        // Advance runs at once so opening sends, such as a greeting, go out before the client
        // writes anything.
        Advance();
    });
}

TranscriptPeer::~TranscriptPeer() {
    if (FSocket) FSocket->abort();
}

void TranscriptPeer::Advance() {
    // The loop stops at a pause, a close or the end of the steps. An Expect without a full
    // buffered line returns and resumes when OnData next calls here.
    while (!FPausing && !FClosed && FNext < FSteps.size()) {
        const TranscriptStep& step = FSteps[FNext];
        switch (step.kind) {
        case TranscriptStep::Send:
            FSocket->write(step.text);
            ++FNext;
            break;
        case TranscriptStep::Expect: {
            const int nl = FBuffer.indexOf('\n');
            if (nl < 0) return;
            QByteArray line = FBuffer.left(nl);
            FBuffer.remove(0, nl + 1);
            if (line.endsWith('\r')) line.chop(1);
            if (line != step.text) {
                Faults.push_back("client sent \"" + line.toStdString() + "\" where \"" + step.text.toStdString() +
                                 "\" was due");
                // Jumping to the end stops the script, so one mismatch is reported once rather
                // than cascading.
                FNext = FSteps.size();
                return;
            }
            ++FNext;
            break;
        }
        case TranscriptStep::ExpectThrough: {
            int nl;
            bool found = false;
            // Lines before the match are discarded. If no match arrives, those lines stay consumed
            // and the step waits for more data.
            while (!found && (nl = FBuffer.indexOf('\n')) >= 0) {
                QByteArray line = FBuffer.left(nl);
                FBuffer.remove(0, nl + 1);
                if (line.endsWith('\r')) line.chop(1);
                found = line == step.text;
            }
            if (!found) return;
            ++FNext;
            break;
        }
        case TranscriptStep::Rest:
            // From here on OnData discards whatever the client sends instead of judging it.
            FRest = true;
            ++FNext;
            break;
        case TranscriptStep::Close:
            // Flushing first lets the queued sends reach the client before the disconnect.
            FSocket->flush();
            FSocket->disconnectFromHost();
            FClosed = true;
            FNext = FSteps.size();
            return;
        case TranscriptStep::Pause:
            FSocket->flush();
            // FPausing holds both the loop and OnData's calls until the timer clears it and
            // resumes Advance.
            FPausing = true;
            ++FNext;
            QTimer::singleShot(step.ms, this, [this] {
                FPausing = false;
                Advance();
            });
            return;
        }
    }
}

void TranscriptPeer::OnData() {
    FBuffer += FSocket->readAll();
    Advance();
    // Once Finished() holds on an open connection, each complete line left over counts as a fault.
    // A partial line stays buffered until its line end arrives.
    if (FRest) {
        FBuffer.clear();
    } else if (Finished() && !FClosed) {
        // Past the transcript: every further line is one the client should not send.
        int nl;
        while ((nl = FBuffer.indexOf('\n')) >= 0) {
            QByteArray line = FBuffer.left(nl);
            FBuffer.remove(0, nl + 1);
            if (line.endsWith('\r')) line.chop(1);
            Faults.push_back("client sent \"" + line.toStdString() + "\" past the end");
        }
    }
}
