// The child entities of a MIME entity.
#pragma once

#include <vector>

#include "Classes.h"

class TWkMimeEntity;

// The child entities of an entity; the list owns them.
class TWkMimeParts : public TObject {
public:
    TWkMimeParts() = default;
    ~TWkMimeParts() override;
    const char* ClassName() const override { return "TWkMimeParts"; }

    int Add(TWkMimeEntity* Entity);
    void Clear();                       // frees every entity, last first
    void Delete(int Index);             // frees the entity; it leaves the list itself
    int Remove(TWkMimeEntity* Entity);  // takes it out without freeing; former index or -1
    int GetCount() const { return int(FList.size()); }
    int Count() const { return GetCount(); }
    TWkMimeEntity* GetPart(int Index) const;  // null when out of range
    TWkMimeEntity* operator[](int Index) const { return GetPart(Index); }
    int IndexOf(TWkMimeEntity* Entity) const;

private:
    std::vector<TWkMimeEntity*> FList;
};
