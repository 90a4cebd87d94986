// Start and stop of the private Postfix instance (postfix.sh).
#include "TestServers.h"

#include "RunScript.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace testservers {

PostfixServer::~PostfixServer() { Stop(); }

bool PostfixServer::Start(const DovecotServer& dovecot, std::string* error) {
    // Stopping first lets Start be called again on a running instance.
    Stop();
    if (!dovecot.Running()) {
        if (error) *error = "postfix needs a running dovecot (its auth socket and Maildirs)";
        return false;
    }
    if (!StartServer("postfix.sh", dovecot.Dir, Port, Pid, error)) return false;
    // Dir is set only after a successful start and is dovecot's folder, so Stop clears it but
    // never removes it.
    Dir = dovecot.Dir;
    return true;
}

void PostfixServer::Stop() {
    if (Pid > 0) StopServer("postfix.sh", Dir);
    Pid = 0;
    Port = 0;
    Dir.clear();
}

bool PostfixServer::WaitForMessages(const std::string& maildir, size_t count, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls every 10 ms and succeeds once at least count messages sit in new/ or cur/, so a count
    // of 0 returns true at once.
    while (ListMaildir(maildir).size() < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testservers
