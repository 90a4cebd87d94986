// The socket layer's logs.
#include "WkDebugLog.h"
#include "WkEventLog.h"
#include "WkSockControl.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
// Drops every trailing CR and LF, however many there are: "ab\r\n\r\n" becomes "ab", and "\r\n"
// becomes empty.
AnsiString StripEol(const AnsiString& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
    return s.substr(0, n);
}
}  // namespace

void TWkLogBase::Write(const AnsiString& Text) {
    if (!FEnabled) return;
    FEntries.push_back(Text);
    while (MaxKept > 0 && FEntries.size() > MaxKept) FEntries.pop_front();
    // With MaxKept 0 the loop above trims nothing, so the entry just added is discarded here; the
    // file is still written.
    if (MaxKept == 0) FEntries.clear();
    if (!FFileName.empty()) {
        // The file is opened and closed again for every entry, so nothing stays open between
        // writes.
        int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            AnsiString line = Text;
            // A CRLF is added only when the text doesn't already end in one, so text that ends in
            // CRLF is written as is.
            if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) line += "\r\n";
            ssize_t ignored = ::write(fd, line.data(), line.size());
            (void)ignored;
            ::close(fd);
        }
    }
}

void TWkDebugLog::AddDebugEntry(const TWkSockControl* Source, int Socket, int Kind, int Value, int Extra) {
    // A null Source logs nothing.
    if (!GetEnabled() || !Source) return;
    Write(Source->GetLogString(Socket, Kind, Value, Extra));
}

void TWkEventLog::AddEvent(int Socket, const AnsiString& Text) {
    if (!GetEnabled()) return;
    Write("[" + IntToStr(Socket) + "] " + Text);
}

void TWkEventLog::AddReceived(int Socket, const AnsiString& Line) {
    if (!GetEnabled()) return;
    Write("[" + IntToStr(Socket) + "] < " + StripEol(Line));
}

void TWkEventLog::AddSent(int Socket, const AnsiString& Line, bool AfterChallenge) {
    if (!GetEnabled()) return;
    Write("[" + IntToStr(Socket) + "] > " + MaskSecrets(StripEol(Line), AfterChallenge));
}

AnsiString TWkEventLog::MaskSecrets(const AnsiString& Line, bool AfterChallenge) {
    static const char* const PasswordMask = "********";
    // After a server challenge the whole reply is masked, whatever its words.
    if (AfterChallenge) return PasswordMask;
    size_t sp = Line.find(' ');
    AnsiString verb = UpperCase(Line.substr(0, sp));
    // A line with no space, such as "QUIT", is logged as is.
    if (sp == AnsiString::npos) return Line;
    if (verb == "PASS") return Line.substr(0, sp) + " " + PasswordMask;
    if (verb == "APOP") {
        size_t sp2 = Line.find(' ', sp + 1);
        // "APOP user digest" becomes "APOP user ********", keeping the name and masking the
        // digest.
        if (sp2 == AnsiString::npos) return Line.substr(0, sp) + " " + PasswordMask;
        return Line.substr(0, sp2) + " " + PasswordMask;
    }
    if (verb == "AUTH") {
        size_t sp2 = Line.find(' ', sp + 1);
        // "AUTH PLAIN token" becomes "AUTH PLAIN ********".
        if (sp2 == AnsiString::npos) return Line;  // mechanism only
        return Line.substr(0, sp2) + " " + PasswordMask;
    }
    return Line;
}
