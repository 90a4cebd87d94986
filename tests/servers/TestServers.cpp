/*
 * Runs the server shell scripts and manages the Maildir files that the tests inspect. StartServer
 * and StopServer build a quoted script command, run it through RunCapture and read back the port
 * and process id it prints. DovecotServer wraps them with a folder it may create and later remove,
 * and PostfixServer reuses that folder.
 */
#include "TestServers.h"

#include "RunScript.h"
#include "TestFiles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testservers {

// Output is read until end of file, then pclose waits for the command and yields its wait status.
std::string RunCapture(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

// Each embedded single quote closes the quoting, adds an escaped quote and reopens it, so it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

bool StartServer(const std::string& Script, const std::string& Dir, int& Port, int& Pid, std::string* Error) {
    int st = 0;
    // 2>&1 puts the script's error text into the captured output, so the failure message carries
    // it.
    std::string out = RunCapture(Quote(ScriptsDir() + "/" + Script) + " start " + Quote(Dir) + " 0 2>&1", &st);
    std::istringstream in(out);
    int port = 0, pid = 0;
    // Success needs exit status 0 and two positive integers at the start of the output; Port and
    // Pid stay untouched on failure.
    if (st != 0 || !(in >> port >> pid) || port <= 0 || pid <= 0) {
        if (Error) *Error = Script + " start failed: " + out;
        return false;
    }
    Port = port;
    Pid = pid;
    return true;
}

void StopServer(const std::string& Script, const std::string& Dir) {
    RunCapture(Quote(ScriptsDir() + "/" + Script) + " stop " + Quote(Dir) + " 2>&1");
}

namespace {

// The files in a folder, as paths.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> paths;
    for (const std::string& name : testfiles::FolderNames(dir)) paths.push_back(dir + "/" + name);
    return paths;
}

}  // namespace

std::string MailUser() {
    const char* u = std::getenv("VELLUMO_MAIL_USER");
    return u && *u ? u : "vellumo-mail";
}

std::string ScriptsDir() { return VELLUMO_TESTSERVERS_DIR; }

std::string MakeShortTempDir() {
    char tmpl[] = "/tmp/vm.XXXXXX";
    if (!::mkdtemp(tmpl)) return "";
    return tmpl;
}

void RemoveTree(const std::string& dir) {
    // A path shorter than 8 characters or outside /tmp/ is ignored, so neither /tmp/ itself nor an
    // empty path is ever removed.
    if (dir.size() < 8 || dir.compare(0, 5, "/tmp/") != 0) return;  // only our own temporary folders
    int st;
    RunCapture("rm -rf " + Quote(dir), &st);
}

DovecotServer::~DovecotServer() { Stop(); }

bool DovecotServer::Start(std::string* error, const std::string& dir) {
    Stop();
    Dir = dir;
    OwnsDir = false;
    if (Dir.empty()) {
        Dir = MakeShortTempDir();
        OwnsDir = true;
        if (Dir.empty()) {
            if (error) *error = "cannot make a temporary folder";
            return false;
        }
    }
    if (!StartServer("dovecot.sh", Dir, Port, Pid, error)) {
        // Only a folder made here is removed; Dir is cleared so a later Stop finds nothing to
        // remove.
        if (OwnsDir) RemoveTree(Dir);
        Dir.clear();
        return false;
    }
    return true;
}

void DovecotServer::Stop() {
    if (Pid > 0) {
        StopServer("dovecot.sh", Dir);
        Pid = 0;
        Port = 0;
    }
    if (OwnsDir && !Dir.empty()) RemoveTree(Dir);
    OwnsDir = false;
}

std::string DovecotServer::Maildir(const std::string& user) const { return Dir + "/mail/" + user + "/Maildir"; }

std::string PutMessage(const std::string& maildir, const std::string& text, const std::string& name) {
    static int counter = 0;
    std::string n = name;
    if (n.empty()) {
        char buf[64];
        // The zero-padded counter keeps name order equal to call order up to 999999 messages:
        // M000009 sorts before M000010.
        std::snprintf(buf, sizeof buf, "1797000000.M%06dP%d.vellumo", ++counter, int(::getpid()));
        n = buf;
    }
    std::string tmp = maildir + "/tmp/" + n;
    std::string dst = maildir + "/new/" + n;
    {
        std::ofstream f(tmp, std::ios::binary);
        f.write(text.data(), std::streamsize(text.size()));
    }
    // Ownership changes only when the mail user exists; a chown failure is printed and the message
    // is still delivered.
    if (passwd* pw = ::getpwnam(MailUser().c_str())) {
        if (::chown(tmp.c_str(), pw->pw_uid, pw->pw_gid) != 0) std::perror("chown");
    }
    ::chmod(tmp.c_str(), 0600);
    // The file is complete in tmp/ before the rename moves it into new/; "" is returned when the
    // rename fails.
    if (::rename(tmp.c_str(), dst.c_str()) != 0) return "";
    return dst;
}

std::vector<std::string> ListMaildir(const std::string& maildir) {
    std::vector<std::string> all = FilesIn(maildir + "/new");
    std::vector<std::string> cur = FilesIn(maildir + "/cur");
    all.insert(all.end(), cur.begin(), cur.end());
    auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    // Sorting by file name alone merges the new/ and cur/ entries into one order, the order
    // PutMessage's names give.
    std::sort(all.begin(), all.end(), [&](const std::string& a, const std::string& b) { return base(a) < base(b); });
    return all;
}

void ClearMaildir(const std::string& maildir) {
    for (const char* sub : {"/new", "/cur", "/tmp"})
        for (const std::string& f : FilesIn(maildir + sub)) ::unlink(f.c_str());
}

}  // namespace testservers
