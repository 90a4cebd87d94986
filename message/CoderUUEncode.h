// uuencode.
#pragma once

#include "CoderBuffer.h"

namespace wkcoding {

// uuencode: 45 bytes per line, so 61 characters with the length character.
constexpr int UULineBytes = 45;
// uuencode: at most 63 characters of data after the length character.
constexpr unsigned UUMaxLineChars = 63;

// uuencode: one line for n (1 to 45) bytes, length character first, CR LF last.
uint8_t* UUEncodeLine(const uint8_t* block, int n, uint8_t* o);
// uuencode: `count` characters to bytes; returns the bytes written.
unsigned UUDecodeChars(const uint8_t* s, unsigned count, uint8_t* bytes);

}  // namespace wkcoding
