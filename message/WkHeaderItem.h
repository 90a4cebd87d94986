// One header of a message: its name and its value lines.
#pragma once

#include "Classes.h"
#include "SysUtils.h"

class TWkHeaderItem : public TCollectionItem {
public:
    explicit TWkHeaderItem(TCollection* Collection);
    ~TWkHeaderItem() override;
    const char* ClassName() const override { return "TWkHeaderItem"; }

    // Name as written and its lower-case form; set both through SetName.
    AnsiString Name;
    AnsiString NameL;
    // True once a message property carries this header (or it is a MIME header of a MIME message).
    bool IsProperty = false;
    // The value lines (owned); one line after LoadHeaders.
    TStringList* Value = nullptr;

    void SetName(const AnsiString& AName);
    void SetValue(TStringList* AValue);
};
