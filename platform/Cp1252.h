// Windows-1252 and UTF-8: the code page's table, a reader of well-formed UTF-8 and the
// conversions between the two, for text that comes from or goes to UTF-8 outside the model
// (a settings file saved as UTF-8, names from the file system).
#pragma once
#include "SysUtils.h"

#include <cstddef>

// The character of a byte; the five bytes the code page leaves open (0x81, 0x8D, 0x8F, 0x90,
// 0x9D) stand for the C1 control of the same number.
char32_t Cp1252Char(unsigned char Byte);

// The length (1 to 4) of the well-formed UTF-8 sequence at Text (Size bytes available) and its
// character, or 0 when the first byte begins none: overlong forms, surrogates and code points
// past U+10FFFF are not characters.
size_t ReadUtf8(const char* Text, size_t Size, char32_t& Char);

void AppendUtf8(AnsiString& Out, char32_t Char);

// Every byte as its character in UTF-8 (an open byte as its C1 control).
AnsiString Cp1252ToUtf8(const AnsiString& Bytes);

struct TCp1252Rules {
    // Given for a character the code page lacks.
    char Lacking;
    // The C1 controls U+0081, U+008D, U+008F, U+0090 and U+009D become the open bytes, so that
    // every byte goes to UTF-8 and back unchanged; otherwise they count as lacking.
    bool OpenBytesAreC1;
    // A byte that is no part of a well-formed sequence: kept as it is, or given as Lacking.
    bool KeepStrayBytes;
};

// The byte of a character, or Rules.Lacking.
char Cp1252Byte(char32_t Char, const TCp1252Rules& Rules);

AnsiString Utf8ToCp1252(const AnsiString& Utf8, const TCp1252Rules& Rules);
