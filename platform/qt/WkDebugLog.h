// The debug log of a component.
#pragma once

#include "WkLogBase.h"

class TWkSockControl;

// Component-defined entries rendered by the component's GetLogString.
class TWkDebugLog : public TWkLogBase {
public:
    void AddDebugEntry(const TWkSockControl* Source, int Socket, int Kind, int Value, int Extra = 0);
};
