// Platform additions used by the message model's coders.
#include "Classes.h"

void TMemoryStream::SetSizeUninitialized(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    if (newSize > FCapacity) SetCapacity(newSize);
    FSize = newSize;
    if (FPosition > FSize) FPosition = FSize;
}
