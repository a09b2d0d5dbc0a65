#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QWidget>

#include <string>

// The texts under `client` that do not fit their controls at the dialog font: labels, button
// captions, check box texts, group captions, every entry of every combo box (in its edit field,
// or the style's edit-field area of a list without one, keeping 2 px of margin on each side),
// every entry of every list box, and every cell and column title of every report list (in its
// column, 4 px of margin on each side), joined with "; ". Empty when everything fits.
inline std::string ClippedTexts(const QWidget& client) {
    QStringList clipped;
    auto check = [&](const QWidget& widget, const QString& text, int room) {
        const int needed = QFontMetrics(widget.font()).horizontalAdvance(text);
        if (needed > room) {
            clipped.append(QStringLiteral("%1 (%2 px in %3)").arg(text).arg(needed).arg(room));
        }
    };
    for (const QLabel* label : client.findChildren<QLabel*>()) {
        // A text of several lines: each line in the label's width.
        for (const QString& line : label->text().split(QLatin1Char('\n'))) {
            check(*label, line, label->contentsRect().width());
        }
    }
    for (const QPushButton* button : client.findChildren<QPushButton*>()) {
        for (const QString& line : button->text().split(QLatin1Char('\n'))) {
            check(*button, line, button->width() - 8);
        }
    }
    for (const QCheckBox* box : client.findChildren<QCheckBox*>()) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        check(*box, box->text(),
              box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width());
    }
    for (const QGroupBox* group : client.findChildren<QGroupBox*>()) {
        check(*group, group->title(), group->width() - 16);
    }
    for (const QComboBox* combo : client.findChildren<QComboBox*>()) {
        // A drop-down list without an edit field shows its entry in the style's edit-field area.
        int room = 0;
        if (combo->lineEdit() != nullptr) {
            room = combo->lineEdit()->width() - 4;
        } else {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            room = combo->style()
                       ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                        combo)
                       .width() -
                   4;
        }
        for (int i = 0; i < combo->count(); ++i) {
            check(*combo, combo->itemText(i), room);
        }
    }
    for (const QListWidget* list : client.findChildren<QListWidget*>()) {
        for (int i = 0; i < list->count(); ++i) {
            check(*list, list->item(i)->text(), list->viewport()->width() - 4);
        }
    }
    for (const QTableWidget* table : client.findChildren<QTableWidget*>()) {
        for (int column = 0; column < table->columnCount(); ++column) {
            const int room = table->columnWidth(column) - 8;
            if (const QTableWidgetItem* title = table->horizontalHeaderItem(column)) {
                check(*table, title->text(), room);
            }
            for (int row = 0; row < table->rowCount(); ++row) {
                if (const QTableWidgetItem* cell = table->item(row, column)) {
                    check(*table, cell->text(), room);
                }
            }
        }
    }
    return clipped.join(QStringLiteral("; ")).toStdString();
}
