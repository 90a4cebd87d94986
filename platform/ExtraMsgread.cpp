// Additions to the platform core used by the message reader.
#include <utility>

#include "Classes.h"

int TStrings::Add(AnsiString&& s) {
    FLines.push_back(std::move(s));
    return Count() - 1;
}
