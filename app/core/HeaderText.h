// The application's header-text helpers: the first RFC 2047 encoded word of a subject or a
// sender, the Danish display form of a Date header, splitting at a delimiter and the display
// name of an attachment. Texts are 8-bit (Windows-1252) bytes; the
// character set named in an encoded word is not used.
#pragma once
#include "Classes.h"
#include "SysUtils.h"

// Heap buffers of these routines are allocated with malloc/calloc; free them with free().

// First place in Text where Pattern occurs, ASCII letters ignoring case; nullptr when absent.
char* FindNoCase(const char* Text, const char* Pattern);

class CQPUtils {
public:
    int ErrorFlag = 0;
    // Decodes quoted-printable (upper-case hex only); returns a new zero-terminated buffer.
    char* Decode(const char* Text);
};

class CBase64Utils {
public:
    int ErrorFlag = 0;
    // Decodes at most Length characters of Text; returns a new zero-terminated buffer.
    char* Decode(const char* Text, int Length);
};

// Decodes the first encoded word of the text in Buffer (a malloc'ed, zero-terminated text or
// nullptr). Takes over Buffer and returns the buffer that holds the result (possibly moved).
char* DecodeHeaderWord(char* Buffer);

// Display text of a subject or a sender: every "_" a blank, then the first encoded word decoded.
AnsiString PrepareHeaderText(const AnsiString& Text);

// Appends the non-empty pieces of Text between occurrences of Delimiter to List (untrimmed).
void SplitString(const AnsiString& Text, const AnsiString& Delimiter, TStringList* List);

// Danish display form of a Date header ("05. Marts 2004"). Never raises: a day or a year that
// does not read as a number keeps its default ("01", "2000").
void FormatMailDate(const AnsiString& DateText, AnsiString& Result);
AnsiString FormatMailDate(const AnsiString& DateText);

// Display name of an attachment: the first encoded word decoded, cut to 99 characters (a short
// extension kept), every character that a file name must not carry made a blank, and control
// characters "_". A NUL in the header counts as a control character; a decoded one ends the name.
AnsiString AttachmentName(const AnsiString& ContentName);
