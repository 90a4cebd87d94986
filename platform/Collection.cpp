/*
 * Keeps the two-way link between a collection and the items it owns. An item joins or leaves only
 * through SetCollection, which calls the collection's InsertItem or RemoveItem; those update the
 * vector and the item's back pointer together. Deleting an item therefore unlinks it, which Clear,
 * Delete and the destructor all rely on. Assign empties the target and then makes one NewItem per
 * source item.
 */
#include "Collection.h"

#include "SysUtils.h"

#include <algorithm>

TCollectionItem::TCollectionItem(TCollection* Collection) { SetCollection(Collection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

void TCollectionItem::SetCollection(TCollection* c) {
    // Re-setting the same collection does nothing; otherwise the item would be removed and
    // appended again, moving it to the end.
    if (c == FCollection) return;
    if (FCollection) FCollection->RemoveItem(this);
    if (c) c->InsertItem(this);
}

int TCollectionItem::GetIndex() const {
    if (!FCollection) return -1;
    auto& v = FCollection->FItems;
    // A linear search, so an index costs O(n); a detached item gives -1.
    auto it = std::find(v.begin(), v.end(), this);
    return it == v.end() ? -1 : int(it - v.begin());
}

[[noreturn]] static void ListIndexError(int index) { throw EListError(Format("List index out of bounds (%d)", index)); }

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::GetItem(int index) const {
    if (index < 0 || index >= Count()) ListIndexError(index);
    return FItems[size_t(index)];
}

void TCollection::Clear() {
    while (!FItems.empty()) delete FItems.back();  // each item unlinks itself
}

void TCollection::Delete(int index) { delete GetItem(index); }

void TCollection::InsertItem(TCollectionItem* item) {
    FItems.push_back(item);
    item->FCollection = this;
}

void TCollection::RemoveItem(TCollectionItem* item) {
    // Clear frees from the back, so search from there: clearing stays linear.
    auto it = std::find(FItems.rbegin(), FItems.rend(), item);
    // std::next(it).base() turns the reverse iterator into the forward iterator of the same
    // element.
    if (it != FItems.rend()) FItems.erase(std::next(it).base());
    item->FCollection = nullptr;
}

TCollectionItem* TCollection::NewItem() { return new TCollectionItem(this); }

void TCollection::Assign(TPersistent* Source) {
    auto* src = dynamic_cast<TCollection*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    // Self-assignment must stop here: Clear would otherwise free the very items about to be
    // copied.
    if (src == this) return;
    Clear();
    for (auto* item : src->FItems) NewItem()->Assign(item);
}
