// The real windows of the program under the offscreen platform, every dialog answered by the
// scripted responder, against Dovecot (behind a recording proxy) and Postfix.
#pragma once

#include "AnsiText.h"
#include "Dialogs.h"
#include "E2eSupport.h"
#include "Forms.h"
#include "Sound.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"

#include <QDir>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class E2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Srv = new e2e::Servers;
        if (!Srv->Start(WithPostfix)) StartError = new std::string(Srv->Error);
    }
    static void TearDownTestSuite() {
        delete Srv;
        Srv = nullptr;
        delete StartError;
        StartError = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(StartError, nullptr) << *StartError;
        for (const char* u : {"bob", "alice"}) testservers::ClearMaildir(Srv->Dovecot.Maildir(u));
        ResetModuleState();
        SetProgramFileName(Path("vellumo"));
        Responder = std::make_unique<TScopedResponder>();
        ResetBeepCount();
        Sounds.clear();
        Sound::SetPlayer([this](const std::string& p) {
            // The index files must be complete before the sound plays.
            Sounds.push_back({p, e2e::IndexLines(Path("Mail/UIDLS.dat")).size()});
            return true;
        });
        Proxy = std::make_unique<e2e::RecordingProxy>(Srv->Dovecot.Port);
        // "NewMail.wav" is played from the current folder.
        OldCwd = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(Dir.Path()));
        WriteFileAtomic(Path("NewMail.wav"), "RIFF");
    }

    void TearDown() override {
        DeleteForms();
        Proxy.reset();
        Responder.reset();
        Sound::SetPlayer(nullptr);
        SetProgramFileName("");
        Application->ResetTerminated();
        QDir::setCurrent(OldCwd);
    }

    void CreateForms(bool WithHtmlWindow = false) {
        new TForm1;  // sets Form1
        if (WithHtmlWindow) Form2 = new TForm2;
        Form3 = new TForm3(nullptr);
        Pop3Server = Proxy->HostText();
        Pop3Username = "bob";
        Pop3Password = "bob-secret";
        if (WithPostfix) SmtpServer = Srv->Postfix.HostText();
        SmtpName = "Bob Tester";
        SmtpEmail = "bob@" + e2e::MailDomain;
    }
    void DeleteForms() {
        delete Form3;
        Form3 = nullptr;
        delete Form2;
        Form2 = nullptr;
        delete Form1;
        Form1 = nullptr;
    }
    // A new start of the program on the same folder (settings from memory, not from the file).
    void Restart(bool WithHtmlWindow = false) {
        DeleteForms();
        ResetModuleState();
        CreateForms(WithHtmlWindow);
    }

    std::string Path(const std::string& Name) const { return Dir.File(Name); }
    std::string Maildir() const { return Srv->Dovecot.Maildir("bob"); }
    void Put(const std::string& Text) { testservers::PutMessage(Maildir(), Text); }

    // The client is idle and the check has ended (between two sessions of a check the client
    // is idle for a moment).
    static bool Pop3Idle() {
        return Form1->WkPop3Client1->State() == psNoOp && !Form1->WkPop3Client1->GetConnected() && !Form1->Pop3Busy();
    }
    static bool SmtpIdle() { return Form1->WkSmtpClient1->State() == ssNoOp && !Form1->WkSmtpClient1->GetConnected(); }
    // Presses "Kig efter ny email" and waits until the check has ended.
    bool Check() {
        Form1->Button11->click();
        return e2e::WaitFor(Pop3Idle);
    }
    AnsiString Status() const { return Form1->StatusText(); }
    std::vector<AnsiString> Boxes() const { return Responder->Texts(TDialogRequest::MessageBox); }
    std::vector<AnsiString> Dialogs() const { return Responder->Texts(TDialogRequest::MessageDialog); }

    static inline bool WithPostfix = true;
    static inline e2e::Servers* Srv = nullptr;
    static inline std::string* StartError = nullptr;

    testfiles::TempDir Dir{"vellumo-e2e"};
    std::unique_ptr<TScopedResponder> Responder;
    std::unique_ptr<e2e::RecordingProxy> Proxy;
    struct SoundCall {
        std::string path;
        size_t indexLines;
    };
    std::vector<SoundCall> Sounds;
    QString OldCwd;
};
