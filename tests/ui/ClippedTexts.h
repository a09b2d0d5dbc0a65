#pragma once

#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <string>

// The texts under `client` that do not fit their controls at the dialog font: labels, button
// captions, group captions and every entry of every combo box (in its edit field, which keeps
// 2 px of margin on each side), joined with "; ". Empty when everything fits.
inline std::string ClippedTexts(const QWidget& client) {
    QStringList clipped;
    auto check = [&](const QWidget& widget, const QString& text, int room) {
        const int needed = QFontMetrics(widget.font()).horizontalAdvance(text);
        if (needed > room) {
            clipped.append(QStringLiteral("%1 (%2 px in %3)").arg(text).arg(needed).arg(room));
        }
    };
    for (const QLabel* label : client.findChildren<QLabel*>()) {
        check(*label, label->text(), label->contentsRect().width());
    }
    for (const QPushButton* button : client.findChildren<QPushButton*>()) {
        check(*button, button->text(), button->width() - 8);
    }
    for (const QGroupBox* group : client.findChildren<QGroupBox*>()) {
        check(*group, group->title(), group->width() - 16);
    }
    for (const QComboBox* combo : client.findChildren<QComboBox*>()) {
        for (int i = 0; i < combo->count(); ++i) {
            check(*combo, combo->itemText(i), combo->lineEdit()->width() - 4);
        }
    }
    return clipped.join(QStringLiteral("; ")).toStdString();
}
