// Unit WkMsg: the RFC 822 / MIME message model.
//
// Reading side: the header collection and the known header names, the MIME
// entity tree with its body storage, MIME header and entity decoding, and the
// message object with its decoder; the writing side (coders, MIME writing, message
// encoding) is marked in each. This header includes the headers of every type.
//
// Texts are 8-bit bytes (AnsiString = std::string). Every field is public, as
// the rest of the model and the application read and write them directly.
#pragma once

#include "WkHeaderCollection.h"
#include "WkHeaderItem.h"
#include "WkHeaderNames.h"
#include "WkMailMessage.h"
#include "WkMessage.h"
#include "WkMessageText.h"
#include "WkMimeEntity.h"
#include "WkMimeParts.h"
#include "WkMsgLimits.h"
#include "WkMsgRoutines.h"
#include "WkNewsArticle.h"
