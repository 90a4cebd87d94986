// Start and stop of the private Postfix instance (postfix.sh).
#include "TestServers.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace testservers {

namespace {

std::string RunScript(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

std::string Quoted(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

}  // namespace

PostfixServer::~PostfixServer() { Stop(); }

bool PostfixServer::Start(const DovecotServer& dovecot, std::string* error) {
    Stop();
    if (!dovecot.Running()) {
        if (error) *error = "postfix needs a running dovecot (its auth socket and Maildirs)";
        return false;
    }
    int st = 0;
    std::string out =
        RunScript(Quoted(ScriptsDir() + "/postfix.sh") + " start " + Quoted(dovecot.Dir) + " 0 2>&1", &st);
    std::istringstream in(out);
    int port = 0, pid = 0;
    if (st != 0 || !(in >> port >> pid) || port <= 0 || pid <= 0) {
        if (error) *error = "postfix.sh start failed: " + out;
        return false;
    }
    Dir = dovecot.Dir;
    Port = port;
    Pid = pid;
    return true;
}

void PostfixServer::Stop() {
    if (Pid > 0) {
        int st;
        RunScript(Quoted(ScriptsDir() + "/postfix.sh") + " stop " + Quoted(Dir) + " 2>&1", &st);
    }
    Pid = 0;
    Port = 0;
    Dir.clear();
}

bool PostfixServer::WaitForMessages(const std::string& maildir, size_t count, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ListMaildir(maildir).size() < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testservers
