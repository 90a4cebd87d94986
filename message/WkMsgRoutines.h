// The unit's routines: header values and parameters, and the writers' helpers.
#pragma once

#include <cstdint>
#include <string_view>

#include "Classes.h"
#include "SysUtils.h"
#include "WkStrms.h"

// Appends the trimmed, non-empty pieces of Text between Separator characters to List.
void SplitToList(const AnsiString& Text, char Separator, TStrings* List);
// Value after Name ("boundary=") in the first piece that begins with it (ASCII case
// ignored), every double quote removed; empty when none.
AnsiString GetParameterValue(const AnsiString& Name, TStrings* Pieces);
// Rest of the first line that begins with Name ("Content-Type: "), continuation lines appended raw.
AnsiString GetMimeHeaderValue(const AnsiString& Name, TStrings* Lines);
AnsiString GetMimeHeaderValue(const AnsiString& Name, const std::string_view* Lines, size_t Count);

// RFC 2045 base64 of the bytes, "=" padding, no line breaks.
AnsiString WkBase64EncodeString(const AnsiString& S);
// Header text that every reader reads, for the program's 8-bit (windows-1252) texts: a text
// with a byte of 0x80 or more becomes one RFC 2047 encoded word (windows-1252, Q), one word
// however long, since the program's own reader decodes the first; any other text is returned
// as it is.
AnsiString WkHeaderWord(const AnsiString& Text);
// The text with every control character (0x00-0x1F but TAB, and 0x7F) made a blank, for a
// header that shows it (a Subject, a display name).
AnsiString WkBlankControls(const AnsiString& Text);
// A display name as a header carries it, read back as typed by every reader: control
// characters made blanks (WkBlankControls); a name with a byte of 0x80 or more as one encoded
// word (WkHeaderWord); one holding any of ()<>[]:;@\,." as an RFC 5322 quoted-string ("\" and
// '"' escaped), so no part of it reads as an address or a list; any other name as it is.
AnsiString WkDisplayName(const AnsiString& Name);
// A parameter value in RFC 2231 form ("windows-1252''rapport-%E6.pdf").
AnsiString WkExtendedParameterValue(const AnsiString& Text);
// BinHex CRC-16 (polynomial 0x1021, MSB first, augmented by two zero bytes).
void UpdateBinHexCrc(uint8_t Byte, uint16_t& Crc);
// CRC of Stream's bytes [Start, End); "Invalid stream offset" when out of range.
uint16_t BinHexCrcOfRange(TStream* Stream, int64_t Start, int64_t End);
// Header-line emitters of the writers.
void AddHeaderIfSet(const AnsiString& Name, TStrings* Lines, const AnsiString& Value);
void AddListHeader(const AnsiString& Name, TStrings* Lines, TStrings* Items, bool OneItemPerLine,
                   const AnsiString& Separator);
