// libFuzzer target: the POP3 client's reply reader fed scripted server lines without a
// network. The input is a script of lines: a line starting with byte 0x01 makes the client
// start a step (its second byte picks which), every other line is a server line handed to
// DoReadLine as the socket layer would. Commands have no socket to go to; the send raises
// and the script goes on, as the socket layer's callback would.
#include <QCoreApplication>

#include "FuzzSupport.h"
#include "HeaderText.h"
#include "WkPop3.h"

namespace {

class TDriven : public TWkPop3Client {
public:
    using TWkCustomPop3Client::SetState;
    using TWkCustomPop3Client::SetTask;
};

void Step(TDriven& c, const std::string& line) {
    unsigned char pick = line.size() > 1 ? static_cast<unsigned char>(line[1]) : 0;
    int n = line.size() > 2 ? static_cast<unsigned char>(line[2]) % 8 - 1 : 1;
    switch (pick % 14) {
    case 0:
        c.SetTask(ptLogon);
        c.SetState(psConnect);
        break;
    case 1:
        c.SetTask(ptList);
        c.SetState(psConnect);
        break;
    case 2:
        c.SetTask(ptUIDL);
        c.SetState(psConnect);
        break;
    case 3:
        c.EncryptedLogon = !c.EncryptedLogon;
        c.SetTask(ptLogon);
        c.SetState(psConnect);
        break;
    case 4:
        c.SendRetrieve(n);
        break;
    case 5:
        c.Top(n, n + 1);
        break;
    case 6:
        c.SendSpecial("CAPA", true);
        break;
    case 7:
        c.SendSpecial("NOOP", false);
        break;
    case 8:
        c.SendStatus();
        break;
    case 9:
        c.SendList(n);
        break;
    case 10:
        c.SendUIDL(n);
        break;
    case 11:
        c.SendDelete(n);
        break;
    case 12:
        c.SendQuit();
        break;
    default:
        c.SendUser();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static int argc = 1;
    static char name[] = "fuzz_pop3";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!QCoreApplication::instance()) LLVMFuzzerInitialize(nullptr, nullptr);
    TDriven c;
    c.UserName = "user";
    c.Password = "secret";
    int messages = 0;
    c.OnMessage = [&](TWkCustomPop3Client*, TWkMailMessage* m) {
        // What the mail check reads of a received message.
        ++messages;
        PrepareHeaderText(m->Subject);
        PrepareHeaderText(m->From);
        FormatMailDate(m->Date);
    };
    c.OnTop = [](TWkCustomPop3Client*, TWkMailMessage* m) { PrepareHeaderText(m->Subject); };
    c.OnMultiLineResponse = [](TWkCustomPop3Client*, TWkPop3States, TStringList* l) {
        for (int i = 0; l && i < l->Count(); ++i) (void)l->Get(i).size();
    };
    for (const std::string& line : fuzz::Lines(fuzz::Bytes(data, size))) {
        try {
            if (!line.empty() && line[0] == '\x01')
                Step(c, line);
            else
                c.DoReadLine(c.GetSocketHandle(), line);
        } catch (const Exception&) {}
        // The state the client reports is always one of its own.
        FUZZ_CHECK(c.State() <= psSpecial && c.Task() <= ptError);
    }
    // Posted state changes of this client die with it.
    QCoreApplication::removePostedEvents(nullptr);
    return 0;
}
