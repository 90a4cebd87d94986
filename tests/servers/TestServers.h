// Private test servers on 127.0.0.1 and their mailboxes (see dovecot.sh).
#pragma once

#include "TestFiles.h"

#include <string>
#include <vector>

namespace testservers {

// The system user that owns the Maildirs (created by dovecot.sh when missing).
std::string MailUser();
// Folder of the server scripts (tests/servers).
std::string ScriptsDir();
// A new short temporary folder (/tmp/vm.XXXXXX); "" on failure.
std::string MakeShortTempDir();
// Removes a folder tree (for the folders made above).
void RemoveTree(const std::string& dir);

// Dovecot POP3 on a free port, users bob / bob-secret and alice / alice-secret.
class DovecotServer {
public:
    DovecotServer() = default;
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;
    ~DovecotServer();

    // Starts in `dir`, or in a new temporary folder when `dir` is empty
    // (that folder is removed again by Stop). False with `error` set on failure.
    bool Start(std::string* error = nullptr, const std::string& dir = "");
    void Stop();
    bool Running() const { return Pid > 0; }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Port); }
    // DIR/mail/USER/Maildir
    std::string Maildir(const std::string& user) const;

    std::string Dir;
    int Port = 0;
    int Pid = 0;

private:
    bool OwnsDir = false;
};

// Postfix SMTP (postfix.sh) on a free port, in the folder of a running
// DovecotServer: it delivers USER@localhost into that server's Maildirs and
// checks AUTH through dovecot (bob / bob-secret, alice / alice-secret).
class PostfixServer {
public:
    PostfixServer() = default;
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;
    ~PostfixServer();

    bool Start(const DovecotServer& dovecot, std::string* error = nullptr);
    void Stop();
    bool Running() const { return Pid > 0; }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Port); }
    // Waits until `maildir` holds `count` messages; false after `ms`.
    static bool WaitForMessages(const std::string& maildir, size_t count, int ms = 10000);

    std::string Dir;
    int Port = 0;
    int Pid = 0;
};

// Puts a message into a Maildir as the POP3 server expects it: written to tmp/,
// owned by the mail user, renamed into new/. `name` empty: the next name from a
// counter (message order follows the names). Returns the path in new/.
std::string PutMessage(const std::string& maildir, const std::string& text, const std::string& name = "");
// Message files in new/ and cur/, sorted by name (full paths).
std::vector<std::string> ListMaildir(const std::string& maildir);
using testfiles::ReadFile;
// Empties new/, cur/ and tmp/.
void ClearMaildir(const std::string& maildir);

}  // namespace testservers
