// What the socket layer's logs share: on or off, the entries kept, the file appended to.
#pragma once

#include <cstddef>
#include <deque>

#include "SysUtils.h"

// Both logs are off by default. When on they keep the last MaxKept entries in
// memory and append each entry to FileName when it is set (created mode 0600).
class TWkLogBase {
public:
    virtual ~TWkLogBase() = default;
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    const AnsiString& GetFileName() const { return FFileName; }
    void SetFileName(const AnsiString& Value) { FFileName = Value; }
    size_t MaxKept = 1000;
    const std::deque<AnsiString>& Entries() const { return FEntries; }
    void Clear() { FEntries.clear(); }

protected:
    void Write(const AnsiString& Text);

private:
    bool FEnabled = false;
    AnsiString FFileName;
    std::deque<AnsiString> FEntries;
};
