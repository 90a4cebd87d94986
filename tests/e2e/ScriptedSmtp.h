// A scripted SMTP server for the send tests: it answers every command with 250 (DATA with 354,
// the text with 250) and keeps each mail's text, dot-stuffing undone; the verb given in Refuse
// gets Refusal instead, and with CloseAfterData it hangs up on the text instead of answering.
#pragma once
#include <QTcpServer>
#include <QTcpSocket>
#include <string>
#include <vector>

class ScriptedSmtp : public QObject {
public:
    std::string Refuse;
    std::string Refusal;
    bool CloseAfterData = false;
    std::vector<std::string> Mails;
    ScriptedSmtp() {
        Server.listen(QHostAddress::LocalHost, 0);
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = Server.nextPendingConnection()) {
                s->write("220 scripted ESMTP\r\n");
                connect(s, &QTcpSocket::readyRead, this, [this, s] { Serve(s); });
            }
        });
    }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(Server.serverPort()); }

private:
    void Serve(QTcpSocket* s) {
        while (s->canReadLine()) {
            QByteArray l = s->readLine();
            std::string line(l.constData(), size_t(l.size()));
            if (InText) {
                if (line != ".\r\n") {
                    Text += line.rfind("..", 0) == 0 ? line.substr(1) : line;
                    continue;
                }
                InText = false;
                if (CloseAfterData) {
                    s->disconnectFromHost();
                    return;
                }
                Mails.push_back(Text);
                s->write("250 queued\r\n");
                continue;
            }
            std::string verb = line.substr(0, 4);
            if (!Refuse.empty() && verb == Refuse) {
                s->write(Refusal.c_str());
            } else if (verb == "DATA") {
                InText = true;
                Text.clear();
                s->write("354 go on\r\n");
            } else if (verb == "QUIT") {
                s->write("221 bye\r\n");
                s->disconnectFromHost();
            } else {
                s->write("250 ok\r\n");
            }
        }
    }
    QTcpServer Server;
    bool InText = false;
    std::string Text;
};
