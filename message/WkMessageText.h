// A read-only view of a message's text where it stands (in memory or mapped).
#pragma once

#include <cstdint>

#include "WkStrms.h"

// The bytes of the text at one moment and its lines by the text stream's rules (ScanLine).
// Valid until the text is next written, replaced or freed; empty, and not in place, when the
// text is kept in no memory (then it is read through the message's stream).
class TWkMessageText {
public:
    TWkMessageText() = default;
    TWkMessageText(const char* AData, int64_t ASize) : FData(AData), FSize(AData ? ASize : 0) {}

    const char* Data() const { return FData; }
    int64_t Size() const { return FSize; }
    bool InPlace() const { return FData != nullptr; }
    // The line that starts at Pos; at or past the end an empty line that ends there.
    TLineSpan Line(int64_t Pos) const {
        if (Pos >= FSize) return {0, size_t(FSize), false};
        return ScanLine(FData, size_t(Pos), size_t(FSize));
    }

private:
    const char* FData = nullptr;
    int64_t FSize = 0;
};
