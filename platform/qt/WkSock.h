// Socket layer of the mail components: one TCP client connection per component,
// event-driven on the GUI thread's event loop. Plain C++ interface; the Qt socket,
// timer and hidden window live in the implementation.
//
// Every notification (connect, each received line, close, error, timer tick)
// reaches the component through its hidden window, i.e. through the virtual
// WndProc, so notifications keep flowing inside nested event loops (modal
// dialogs, SafeYield).
#pragma once

// One header per type; this one takes them together.
#include "WkBaseComponent.h"
#include "WkConnRec.h"
#include "WkCustomClient.h"
#include "WkDebugLog.h"
#include "WkEventLog.h"
#include "WkLogBase.h"
#include "WkSockControl.h"
#include "WkSockDefaults.h"
#include "WkSockErrors.h"
#include "WkSockEvents.h"
#include "WkSockMessage.h"
#include "WkSockStatRec.h"
