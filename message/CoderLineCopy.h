// Line copy (7bit, 8bit and unknown transfer encodings).
#pragma once

#include "CoderBuffer.h"

namespace wkcoding {

// Copies one line of in[pos..size) to `out` with CR LF (a CR right before the LF
// is dropped with it); returns the position after the line.
int64_t CopyLine(const uint8_t* in, int64_t size, int64_t pos, TOutBuffer& out);

}  // namespace wkcoding
