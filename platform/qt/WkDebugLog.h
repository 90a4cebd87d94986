// The debug log of a component.
#pragma once

#include "WkLogBase.h"

class TWkSockControl;

// Kinds of the mail clients' debug-log entries. Both clients share the numbers;
// kinds 5 and 6 stand for an event of each client's own.
enum TWkClientLogKind : int {
    lkTaskComplete = 1,
    lkStateChange = 2,
    lkMultiLine = 3,
    lkResponse = 4,
    lkMessage = 5,       // POP3: OnMessage
    lkNextMessage = 5,   // SMTP: whether the next message is ready
    lkTop = 6,           // POP3: OnTop
    lkEncodeAction = 6,  // SMTP: OnEncodeAction
    lkTaskStart = 7,
};

// Component-defined entries rendered by the component's GetLogString.
class TWkDebugLog : public TWkLogBase {
public:
    void AddDebugEntry(const TWkSockControl* Source, int Socket, int Kind, int Value, int Extra = 0);
};
