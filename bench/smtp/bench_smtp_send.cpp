// One process, one mail: sends a message with one attachment (the file given) to a running
// SMTP server and exits, 0 when the server took it. Timed from outside as a whole process,
// against another build of the same program (see compare_send.sh).
//
//   bench_smtp_send HOST:PORT FILE [RECIPIENT]   (default recipient bob@localhost)
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

#include "BenchMessage.h"
#include "WkSmtp.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST:PORT FILE [RECIPIENT]\n", argv[0]);
        return 2;
    }
    TWkSmtpClient client;
    client.Domain = "client.test";
    FillAttachmentMessage(client, argc > 3 ? argv[3] : "bob@localhost", argv[2]);

    QEventLoop loop;
    bool taken = false;
    client.OnResponse = [&](TWkCustomSmtpClient*, TWkSmtpStates s, int code, const AnsiString& reply) {
        if (s == ssSendMessage && code >= 200 && code <= 299) taken = true;
        if (code >= 400) std::fprintf(stderr, "reply to %d: %d %s", int(s), code, reply.c_str());
    };
    client.OnTaskComplete = [&](TWkCustomSmtpClient*, TWkSmtpTasks) { loop.quit(); };
    client.OnStateChange = [&](TWkCustomSmtpClient* c, TWkSmtpStates s) {
        if (s == ssNoOp && !c->GetConnected()) loop.quit();
    };
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    client.SendMail(argv[1], true);
    loop.exec();
    if (!taken) std::fprintf(stderr, "not sent: %s\n", client.GetLastError().c_str());
    return taken ? 0 : 1;
}
