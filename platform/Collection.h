// Collections of owned items: TCollection and TCollectionItem know each other.
#pragma once

#include <vector>

#include "Persistent.h"

// Owned items; an item's constructor appends it to its collection and its
// destructor removes it.
class TCollection;

class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* Collection);
    ~TCollectionItem() override;
    const char* ClassName() const override { return "TCollectionItem"; }
    TCollection* GetCollection() const { return FCollection; }
    void SetCollection(TCollection* c);
    int GetIndex() const;

private:
    TCollection* FCollection = nullptr;
    friend class TCollection;
};

class TCollection : public TPersistent {
public:
    TCollection() = default;
    ~TCollection() override;
    const char* ClassName() const override { return "TCollection"; }
    int Count() const { return int(FItems.size()); }
    int GetCount() const { return Count(); }
    TCollectionItem* GetItem(int index) const;  // EListError "List index out of bounds (%d)"
    void Clear();                               // frees every item
    void Delete(int index);
    // Clear, then for each source item a new item (made by NewItem) Assign'ed from it.
    void Assign(TPersistent* Source) override;

protected:
    // Creates an item of the collection's class, already appended.
    virtual TCollectionItem* NewItem();

private:
    void InsertItem(TCollectionItem* item);
    void RemoveItem(TCollectionItem* item);
    std::vector<TCollectionItem*> FItems;
    friend class TCollectionItem;
};
