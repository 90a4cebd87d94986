// The headers of a message, in text order.
#pragma once

#include <string_view>

#include "Classes.h"
#include "WkHeaderItem.h"

class TWkHeaderCollection : public TCollection {
public:
    explicit TWkHeaderCollection(TPersistent* AOwner);
    const char* ClassName() const override { return "TWkHeaderCollection"; }

    TPersistent* GetOwner() const { return FOwner; }
    TWkHeaderItem* GetItem(int Index) const;
    // Replaces the item at Index by an assignment from Item (the platform's rules).
    void SetItem(int Index, TWkHeaderItem* Item);
    TWkHeaderItem* Add();

    // Index of the first item named Name (ASCII case ignored, exact otherwise), or -1.
    int HasHeader(const AnsiString& Name) const;
    // Target := a copy of the value lines of the first item named Name (empty when none).
    void HeaderByName(const AnsiString& Name, TStringList* Target) const;
    // Parses header lines (without line ends) into items; Append false empties the collection first.
    void LoadHeaders(TStringList* Lines, bool Append);
    // The same over lines held elsewhere (the decoder's view of the message text).
    void LoadHeaders(const std::string_view* Lines, size_t Count, bool Append);

protected:
    TCollectionItem* NewItem() override;

private:
    TPersistent* FOwner;
};
