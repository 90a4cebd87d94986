// The base of the components: an owner and a name.
#pragma once

#include "Object.h"
#include "SysUtils.h"

class TWkBaseComponent : public TObject {
public:
    explicit TWkBaseComponent(TObject* AOwner = nullptr) : FOwner(AOwner) {}
    ~TWkBaseComponent() override = default;
    const char* ClassName() const override { return "TWkBaseComponent"; }
    TObject* GetOwner() const { return FOwner; }
    AnsiString Name;

private:
    TObject* FOwner;
};
