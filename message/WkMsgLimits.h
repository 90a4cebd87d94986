// Limits of the message model: where content leaves memory, and what hostile mail may reach.
#pragma once

#include <cstdint>

// Content larger than this goes to a temporary mapped file; exactly this size stays in memory.
const int32_t WkLargeContentSize = 5242880;
// Limits against hostile mail: nesting levels of multiparts below the message, and
// entities per message. Past either, boundary lines stay body text.
const int WkMaxMimeDepth = 100;
const int WkMaxMimeEntities = 10000;
// Limits of one header block (of the message or of a part): lines and bytes (line
// ends counted) that are kept. Lines past either are read past, not stored.
const int WkMaxHeaderLines = 10000;
const int64_t WkMaxHeaderBytes = 1048576;
