#include "AnsiText.h"

#include "SysUtils.h"

#include <QLineEdit>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QWidget>

QString AnsiToQt(const std::string& bytes) {
    // ASCII reads the same in Windows-1252; opening a converter per text would dominate
    // filling a grid of thousands of cells.
    bool ascii = true;
    for (unsigned char c : bytes)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return QString::fromLatin1(bytes.data(), (qsizetype)bytes.size());
    QStringDecoder dec("windows-1252");
    if (!dec.isValid()) return QString::fromLatin1(bytes.data(), (qsizetype)bytes.size());
    return dec.decode(QByteArrayView(bytes.data(), (qsizetype)bytes.size()));
}

std::string QtToAnsi(const QString& text) {
    QStringEncoder enc("windows-1252", QStringConverter::Flag::Default);
    if (!enc.isValid()) {
        QByteArray b = text.toLatin1();
        return std::string(b.constData(), (size_t)b.size());
    }
    QByteArray b = enc.encode(text);
    return std::string(b.constData(), (size_t)b.size());
}

std::string Utf8ToAnsi(const char* utf8) { return QtToAnsi(QString::fromUtf8(utf8)); }

std::string EditText(const QLineEdit* edit) { return ReplaceLineBreaks(QtToAnsi(edit->text())); }

void SetEditText(QLineEdit* edit, const std::string& bytes) {
    edit->setText(AnsiToQt(ReplaceLineBreaks(bytes)));
    edit->setCursorPosition(0);  // show the beginning, as a Windows edit does
}

void SetHint(QWidget* w, const std::string& bytes) {
    QString t = AnsiToQt(bytes).toHtmlEscaped();
    // An escaped text is still rich text to Qt's tool tip; wrap it so it shows literally.
    w->setToolTip(t.isEmpty() ? QString() : QStringLiteral("<p style='white-space:pre'>") + t + "</p>");
    w->setProperty("vellumoHint", QByteArray(bytes.data(), (qsizetype)bytes.size()));
}

std::string Hint(const QWidget* w) {
    QByteArray b = w->property("vellumoHint").toByteArray();
    return std::string(b.constData(), (size_t)b.size());
}
