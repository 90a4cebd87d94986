// Additions to the platform core used by the message reader.
#include <utility>

#include "Classes.h"

int TStrings::Add(AnsiString&& s) {
    FLines.push_back(std::move(s));
    FObjects.push_back(nullptr);
    return Count() - 1;
}
