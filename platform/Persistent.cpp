/*
 * Assign passes copying to the source's AssignTo, and the base AssignTo always throws an
 * EConvertError naming both classes.
 */
#include "Persistent.h"

#include "SysUtils.h"

void TPersistent::Assign(TPersistent* Source) {
    if (Source != nullptr) {
        Source->AssignTo(this);
        return;
    }
    throw EConvertError(AnsiString("Cannot assign a nil to a ") + ClassName());
}

void TPersistent::AssignTo(TPersistent* Dest) {
    AnsiString src = ClassName();
    AnsiString dst = Dest ? Dest->ClassName() : "nil";
    throw EConvertError("Cannot assign a " + src + " to a " + dst);
}
