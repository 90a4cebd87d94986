// MIME entity tree: the parts list, the entity's life cycle, body storage, tree
// lookups, boundary texts and progress reporting.
#include <cmath>
#include <cstring>
#include <memory>

#include "WkMsg.h"
#include "WkMsgCoding.h"
#include "WkUtils.h"

// Keeps a tree of entities in which each entity owns its parts list and its body stream, and each
// child points back to its parent. Deleting an entity removes it from its parent's list through
// its destructor, so Clear and Delete free an entry and pop it only when that did not happen.
// NewMimePart makes the owner multipart and sets its boundary before creating the child, because
// the child copies the boundary when it is constructed. Lookups rewind the body of the part they
// return. Progress is stored on the root, whose event fires on each new tens step.
TWkMimeParts::~TWkMimeParts() { Clear(); }

int TWkMimeParts::Add(TWkMimeEntity* Entity) {
    FList.push_back(Entity);
    return int(FList.size()) - 1;
}

void TWkMimeParts::Clear() {
    // A while loop, since each delete normally shrinks the list by one through the child's
    // destructor.
    while (!FList.empty()) {
        size_t n = FList.size();
        TWkMimeEntity* e = FList.back();
        delete e;  // leaves the list itself through its destructor
        // An entity that does not name this list's owner as parent stays behind: drop it.
        if (FList.size() == n && FList.back() == e) FList.pop_back();
    }
}

void TWkMimeParts::Delete(int Index) {
    // An index out of range is ignored; the erase check works as in Clear.
    if (Index < 0 || Index >= GetCount()) return;
    TWkMimeEntity* e = FList[size_t(Index)];
    size_t n = FList.size();
    delete e;
    if (FList.size() == n && FList[size_t(Index)] == e) FList.erase(FList.begin() + Index);
}

int TWkMimeParts::Remove(TWkMimeEntity* Entity) {
    // From the end: parts are freed last first.
    for (size_t i = FList.size(); i-- > 0;) {
        // Returns the index the entity had, or -1 when it was not listed.
        if (FList[i] == Entity) {
            FList.erase(FList.begin() + std::ptrdiff_t(i));
            return int(i);
        }
    }
    return -1;
}

TWkMimeEntity* TWkMimeParts::GetPart(int Index) const {
    if (Index < 0 || Index >= GetCount()) return nullptr;
    return FList[size_t(Index)];
}

int TWkMimeParts::IndexOf(TWkMimeEntity* Entity) const {
    for (size_t i = 0; i < FList.size(); ++i)
        if (FList[i] == Entity) return int(i);
    return -1;
}

TWkMimeEntity::TWkMimeEntity(TWkMimeEntity* AParentEntity)
    : MimeParts(new TWkMimeParts), Body(new TWkAnsiTextStream(new TMemoryStream, true)), ParentEntity(AParentEntity) {
    // ParentBoundary is copied once, so a later change to the parent's Boundary does not reach
    // this entity.
    if (AParentEntity) ParentBoundary = AParentEntity->Boundary;
}

TWkMimeEntity::~TWkMimeEntity() {
    // Parts go first while MimeParts is still valid, since each child's destructor calls Remove on
    // it.
    MimeParts->Clear();
    delete MimeParts;
    MimeParts = nullptr;
    delete Body;  // releases the storage; a temporary file is deleted
    Body = nullptr;
    if (ParentEntity && ParentEntity != this && ParentEntity->MimeParts) ParentEntity->MimeParts->Remove(this);
}

void TWkMimeEntity::ClearBody() {
    // An in-memory body is emptied in place; any other storage is released.
    TStream* s = Body->GetStream();
    // The class name is compared exactly, so a subclass of TMemoryStream is replaced rather than
    // emptied; Flush comes first so buffered text is not written after the clear.
    if (s && std::strcmp(s->ClassName(), "TMemoryStream") == 0) {
        Body->Flush();
        static_cast<TMemoryStream*>(s)->Clear();
        Body->SetPosition(0);
        return;
    }
    Body->SetStream(new TMemoryStream, true);
}

void TWkMimeEntity::ClearBodyLargeAttach(int32_t /*Size*/) {
    // The size is not used; the body moves to a temporary mapped file.
    Body->ReleaseStream();
    Body->SetStream(wkcoding::NewTemporaryMappedFile().release(), true);
}

void TWkMimeEntity::Clear() {
    // ContentSize, ParentBoundary and ParentEntity are left as they are.
    ClearBody();
    MimeParts->Clear();
    Boundary.clear();
    Charset.clear();
    ContentDescription.clear();
    ContentDisposition.clear();
    ContentID.clear();
    ContentSubtype.clear();
    ContentType.clear();
    FileName.clear();
    MimeVersion.clear();
    ContentName.clear();
    RelatedType.clear();
    RelatedSubtype.clear();
    RelatedStart.clear();
    RelatedStartInfo.clear();
    ContentTransferEncoding = emUnknown;
    IsMime = false;
    IsMultipart = false;
}

int TWkMimeEntity::NestingLevel() const {
    // A root gives 0 and its direct part gives 1; an entity that is its own parent ends the walk.
    int level = 0;
    for (const TWkMimeEntity* e = this; e->ParentEntity && e->ParentEntity != e; e = e->ParentEntity) ++level;
    return level;
}

TWkMimeEntity* TWkMimeEntity::Root() {
    TWkMimeEntity* e = this;
    while (e->ParentEntity && e->ParentEntity != e) e = e->ParentEntity;
    return e;
}

TWkMimeEntity* TWkMimeEntity::GetMimePart(const AnsiString& AType, const AnsiString& ASubtype,
                                          const AnsiString& AContentID, bool Create) {
    for (int i = 0, n = MimeParts->GetCount(); i < n; ++i) {
        TWkMimeEntity* e = MimeParts->GetPart(i);
        // A non-empty ContentID is compared exactly; otherwise type and subtype must both match
        // exactly. The first match wins.
        bool match = AContentID.empty() ? (e->ContentType == AType && e->ContentSubtype == ASubtype)
                                        : e->ContentID == AContentID;
        if (match) {
            e->Body->SetPosition(0);
            return e;
        }
    }
    // With Create, the new part carries the requested values and this entity becomes multipart.
    if (!Create) return nullptr;
    TWkMimeEntity* e = NewMimePart();
    e->ContentType = AType;
    e->ContentSubtype = ASubtype;
    e->ContentID = AContentID;
    return e;
}

TWkMimeEntity* TWkMimeEntity::FindNestedMimePart(const AnsiString& AType, const AnsiString& ASubtype,
                                                 const AnsiString& AContentID) {
    // Pre-order over the descendants with an explicit stack, so the depth of the
    // tree never reaches the call stack.
    struct Frame {
        TWkMimeEntity* Entity;
        int Next;
    };
    std::vector<Frame> stack;
    stack.push_back({this, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.Next >= f.Entity->MimeParts->GetCount()) {
            stack.pop_back();
            continue;
        }
        // Next is advanced before push_back, which may move the vector and invalidate f.
        TWkMimeEntity* e = f.Entity->MimeParts->GetPart(f.Next++);
        // Case-insensitive; a type and subtype match counts even when a ContentID is given. This
        // entity itself is never tested.
        bool match = (!AContentID.empty() && SameText(AContentID, e->ContentID)) ||
                     (SameText(AType, e->ContentType) && SameText(ASubtype, e->ContentSubtype));
        if (match) {
            e->Body->SetPosition(0);
            return e;
        }
        stack.push_back({e, 0});
    }
    return nullptr;
}

TWkMimeEntity* TWkMimeEntity::NewMimePart() {
    IsMime = true;
    IsMultipart = true;
    ContentType = "multipart";
    if (Boundary.empty()) Boundary = GenerateBoundary();
    TWkMimeEntity* e = new TWkMimeEntity(this);
    MimeParts->Add(e);
    return e;
}

AnsiString TWkMimeEntity::FormatBoundary(TDateTime ANow, uint32_t ATick, int ARandom) {
    double days = std::trunc(ANow);
    double fraction = ANow - days;
    // For ANow 45000.5, tick 0x1234 and random 255 the result is
    // "_NextPart_0000AFC8-00001388-00001234-00FF".
    int64_t fracPart = int64_t(fraction * 10000.0);
    return "_NextPart_" + IntToHex(int64_t(days), 8) + "-" + IntToHex(fracPart, 8) + "-" + IntToHex(int64_t(ATick), 8) +
           "-" + IntToHex(ARandom, 4);
}

AnsiString TWkMimeEntity::GenerateBoundary() {
    TDateTime now = Now();
    uint32_t tick = GetTickCount();
    // Reseeds on every call; Random(65535) yields 0 to 65534.
    Randomize();
    int r = Random(65535);
    return FormatBoundary(now, tick, r);
}

void TWkMimeEntity::DoOnCodingProgress(int32_t Count, int32_t Total, bool& Abort) {
    TWkMimeEntity* root = Root();
    if (Total <= 0) return;
    double p = double(Count) / double(Total) * 100.0;
    if (!(p >= 0.0)) p = 0.0;  // also catches NaN
    if (p > 100.0) p = 100.0;
    uint8_t pct = uint8_t(p);
    root->CodingProgress = pct;
    if (pct < 10) root->ReportedProgress = 0;
    // With ReportedProgress 20 and pct 35, 3 > 2, so the event fires and 35 is stored. A value
    // below 10 resets the stored value, so a new run reports again.
    if (pct / 10 > root->ReportedProgress / 10) {
        root->ReportedProgress = pct;
        if (root->OnCodingProgress) root->OnCodingProgress(root, pct, Abort);
    }
}
