// The message both SMTP benches send: a short text and one attachment, built as the compose
// window builds it.
#pragma once

#include "WkSmtp.h"

inline void FillAttachmentMessage(TWkCustomSmtpClient& Client, const AnsiString& Recipient, const AnsiString& File) {
    TWkMailMessage* m = Client.Message();
    m->NewMessage();
    m->From = "Alice <alice@localhost>";
    m->MailTo->Add(Recipient);
    m->Subject = "Big attachment";
    m->ContentType = "multipart";
    m->ContentSubtype = "mixed";
    TStringList text;
    text.Add("The attachment follows.");
    m->GetBodyPlain(true)->EncodeBodyStrings(&text, "");
    Client.Attachments->Clear();
    Client.Attachments->Add(File);
}
