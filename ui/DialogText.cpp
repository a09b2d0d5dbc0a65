#include "ui/DialogText.h"

#include <QByteArray>
#include <QString>

#include "storage/DecimalText.h"

int DialogText::ReadInteger(std::string_view text) {
    return DecimalText::ReadInteger(text);
}

std::string DialogText::FieldText(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::size_t length = static_cast<std::size_t>(utf8.size());
    if (length > kFieldBytes) {
        length = kFieldBytes;
        // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
        while (length > 0 && (static_cast<unsigned char>(utf8[qsizetype(length)]) & 0xC0) == 0x80) {
            --length;
        }
    }
    return std::string(utf8.constData(), length);
}
