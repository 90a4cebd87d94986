// Objects that can be assigned from one another.
#pragma once

#include "Object.h"

class TPersistent : public TObject {
public:
    const char* ClassName() const override { return "TPersistent"; }
    // Default: Source->AssignTo(this), which raises
    // EConvertError "Cannot assign a <Source class> to a <this class>".
    virtual void Assign(TPersistent* Source);

protected:
    virtual void AssignTo(TPersistent* Dest);
};
