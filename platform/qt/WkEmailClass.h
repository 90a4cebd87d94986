// Common base of the POP3 and SMTP client components, over the socket layer.
#pragma once

#include "WkSock.h"

class TWkCustomEmailClass : public TWkCustomClient {
public:
    explicit TWkCustomEmailClass(TObject* AOwner = nullptr) : TWkCustomClient(AOwner) {}
    const char* ClassName() const override { return "TWkCustomEmailClass"; }
};
