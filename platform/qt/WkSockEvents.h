// The events a socket component raises.
#pragma once

#include <functional>

#include "Object.h"
#include "SysUtils.h"
#include "WkConnRec.h"

using TWkSockErrorEvent = std::function<void(TObject* Sender, int Socket, int ErrCode, const AnsiString& ErrStr)>;
using TWkSockStatusEvent =
    std::function<void(TObject* Sender, int Socket, TWkStatusType Status, const TWkConnRec& Connection)>;
using TWkIdleTimeoutEvent = std::function<void(TObject* Sender, int Socket, bool& Reset)>;
// Replies of name look-ups; this layer resolves inside the connect and raises none of them.
using TWkAddressReplyEvent = std::function<void(TObject* Sender, const AnsiString& Name, const AnsiString& Address)>;
using TWkNameReplyEvent = std::function<void(TObject* Sender, const AnsiString& Address, const AnsiString& Name)>;
using TWkPortReplyEvent = std::function<void(TObject* Sender, const AnsiString& Service, int Port)>;
using TWkServiceReplyEvent = std::function<void(TObject* Sender, int Port, const AnsiString& Service)>;
using TWkErrorReplyEvent = std::function<void(TObject* Sender, int ErrCode, const AnsiString& ErrStr)>;
