// Windows-1252 at the widget boundary: the model keeps 8-bit bytes, the widgets show Unicode.
#pragma once
#include <QString>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class QWidget;

// Bytes (Windows-1252) to a QString for display.
QString AnsiToQt(const std::string& bytes);
// A QString back to Windows-1252 bytes; characters the code page lacks become '?'.
std::string QtToAnsi(const QString& text);
// UTF-8 source text (the program's own Danish texts) to Windows-1252 bytes.
std::string Utf8ToAnsi(const char* utf8);

// Single-line edits: line breaks typed or pasted become blanks, so a value can never carry
// a CR or LF into a header, a protocol line or the settings file.
std::string EditText(const QLineEdit* edit);
void SetEditText(QLineEdit* edit, const std::string& bytes);

// Hint texts (tool tips) are shown as plain text, never as rich text.
void SetHint(QWidget* w, const std::string& bytes);
std::string Hint(const QWidget* w);
