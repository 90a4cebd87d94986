// A mail message.
#pragma once

#include "WkMessage.h"

// Adds nothing to TWkMessage except the class name it reports.
class TWkMailMessage : public TWkMessage {
public:
    const char* ClassName() const override { return "TWkMailMessage"; }
};
