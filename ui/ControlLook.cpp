#include "ui/ControlLook.h"

#include <QComboBox>
#include <QGroupBox>
#include <QProxyStyle>
#include <QStyleOptionComplex>

namespace {

constexpr int kButtonWidth = 17;
constexpr int kBorder = 1;
// Between the text and the button, so that the longest entry does not touch it.
constexpr int kTextGap = 2;
// The line edit's own margin on each side of its text.
constexpr int kLineEditMargin = 2;

// Lays out editable combo boxes with the platform's button width; everything else is drawn by
// the application style.
class CompactComboStyle final : public QProxyStyle {
  public:
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        if (control != CC_ComboBox || option == nullptr) {
            return QProxyStyle::subControlRect(control, option, part, widget);
        }
        const QRect frame = option->rect;
        switch (part) {
        case SC_ComboBoxArrow:
            return QRect(frame.right() - kButtonWidth + 1, frame.top(), kButtonWidth,
                         frame.height());
        case SC_ComboBoxEditField:
            return QRect(frame.left() + kBorder, frame.top() + 2,
                         frame.width() - kButtonWidth - kBorder - kTextGap, frame.height() - 4);
        default:
            return QProxyStyle::subControlRect(control, option, part, widget);
        }
    }
};

} // namespace

void ControlLook::GroupBoxes(QWidget& client) {
    const QString style = QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 0px; margin-top: 6px; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 6px; top: 0px; padding: 0px 2px; }");
    for (QGroupBox* group : client.findChildren<QGroupBox*>()) {
        group->setStyleSheet(style);
    }
}

void ControlLook::ComboBoxes(QWidget& client) {
    for (QComboBox* combo : client.findChildren<QComboBox*>()) {
        // The style belongs to its combo box (Qt parent ownership); it draws with the
        // application style.
        auto* style = new CompactComboStyle;
        style->setParent(combo);
        combo->setStyle(style);
    }
}

int ControlLook::ComboWidthFor(const QComboBox& combo, const QString& text) {
    return combo.fontMetrics().horizontalAdvance(text) + 2 * kLineEditMargin + kBorder + kTextGap +
           kButtonWidth;
}
