// libFuzzer target: the SMTP client's reply handling fed scripted server lines without a
// network. Lines starting with byte 0x01 make the client start a step (the second byte picks
// which); every other line is a server reply line handed to DoReadLine. Commands have no
// socket to go to; the send raises and the script goes on. The message text is dropped.
#include <QCoreApplication>

#include "FuzzSupport.h"
#include "WkSmtp.h"

namespace {

class TDriven : public TWkSmtpClient {
public:
    using TWkCustomSmtpClient::SetState;
    using TWkCustomSmtpClient::SetTask;

protected:
    void PutChunk(const AnsiString&) override {}
};

void Step(TDriven& c, const std::string& line) {
    unsigned char pick = line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0;
    switch (pick % 14) {
    case 0:
        c.SetTask(stSendMail);
        c.SetState(ssConnect);
        break;
    case 1:
        c.SetTask(stLogon);
        c.SetState(ssConnect);
        break;
    case 2:
        c.EnableAuth = !c.EnableAuth;
        break;
    case 3:
        c.SendMailFrom();
        break;
    case 4:
        c.SendRcptTo();
        break;
    case 5:
        c.SendData();
        break;
    case 6:
        c.SendMessageBlock();
        break;
    case 7:
        c.SendSpecial("HELP", true);
        break;
    case 8:
        c.SendSpecial("NOOP", false);
        break;
    case 9:
        c.Quit();
        break;
    case 10:
        c.Reset();
        break;
    case 11:
        c.SendAuthLogin();
        break;
    case 12:
        c.SendEhlo();
        break;
    default:
        c.NoOp();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_smtp";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!QCoreApplication::instance()) LLVMFuzzerInitialize(nullptr, nullptr);
    TDriven c;
    c.UserID = "user";
    c.Password = "secret";
    c.Domain = "client.example.org";
    TWkMailMessage m;
    m.From = "Sender <s@example.org>";
    m.MailTo->Add("a@example.org");
    m.CC->Add("c@example.org");
    m.Subject = "s";
    m.NewMessageStream();
    m.WriteLine("Subject: s");
    m.WriteLine("");
    m.WriteLine(".dot line");
    c.SetMessage(&m);
    c.OnNextMessage = [](TWkCustomSmtpClient*, bool& next) { next = false; };
    for (const std::string& line : fuzz::Lines(fuzz::Bytes(data, size))) {
        try {
            if (!line.empty() && line[0] == '\x01')
                Step(c, line);
            else
                c.DoReadLine(c.GetSocketHandle(), line);
        } catch (const Exception&) {}
        FUZZ_CHECK(c.State() <= ssAuthPass && c.Task() <= stError);
    }
    QCoreApplication::removePostedEvents(nullptr);
    return 0;
}
