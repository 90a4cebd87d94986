// Internal helpers shared by the transfer-encoding coders and the MIME writer: the header
// that includes every coder's. Not part of the unit's interface.
#pragma once

#include "CoderBase64.h"
#include "CoderBinHex.h"
#include "CoderBuffer.h"
#include "CoderLineCopy.h"
#include "CoderQuoted.h"
#include "CoderUUEncode.h"
