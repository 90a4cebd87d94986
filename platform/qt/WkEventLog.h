// The event log of a component: connection events and protocol lines, secrets masked.
#pragma once

#include "WkLogBase.h"

// Connection events and the protocol lines sent and received. Secrets never
// reach it: the argument of PASS, the digest of APOP, the data of AUTH and every
// line sent in answer to a server challenge ("334 ..." or "+ ...") are masked.
class TWkEventLog : public TWkLogBase {
public:
    void AddEvent(int Socket, const AnsiString& Text);
    void AddReceived(int Socket, const AnsiString& Line);
    // AfterChallenge: the last line received on that socket was a challenge.
    void AddSent(int Socket, const AnsiString& Line, bool AfterChallenge);
    static AnsiString MaskSecrets(const AnsiString& Line, bool AfterChallenge);
};
