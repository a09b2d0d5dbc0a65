/*
 * Lays out a dialog from a list of controls given in dialog units, placing each widget at fixed
 * pixels without Qt layouts. Build sets the client's font and size, has CreateControl make a
 * widget per entry, then gives it its object name, accessible name and geometry. Label buddies are
 * linked last, because Find looks them up by object name and needs the widgets to exist. No state
 * is kept between calls: the widget tree and its object names hold the result.
 */
#include "ui/DialogBuilder.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>

#include <utility>
#include <vector>

namespace {

// Widens to 64 bits before multiplying, so the product of two ints cannot overflow. Half the
// denominator is added away from zero before the truncating division: 7 * 6 / 4 gives (42 + 2) / 4
// = 11, and -7 gives (-42 - 2) / 4 = -11. The denominator must be positive.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

// Height of the closed combo box: its list height in the resource is that of the dropped list.
constexpr int kComboFieldDialogUnits = 12;

QFont DialogFont() {
    // Arial-metric faces keep the texts inside the boxes that were laid out for the dialog font.
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

// The widget belongs to `parent` from its construction, so the caller has nothing to free. The
// text is passed with its length and need not end in a null byte.
QWidget* CreateControl(QWidget& parent, const ControlResource& control) {
    const QString text = QString::fromUtf8(control.text.data(), qsizetype(control.text.size()));
    switch (control.kind) {
    case ControlKind::Label:
        return new QLabel(text, &parent);
    case ControlKind::ValueLabel: {
        auto* label = new QLabel(text, &parent);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        return label;
    }
    case ControlKind::GroupBox:
        return new QGroupBox(text, &parent);
    case ControlKind::ComboBox: {
        auto* combo = new QComboBox(&parent);
        combo->setEditable(true);
        // Text typed into the field and confirmed with Enter is not added to the list.
        combo->setInsertPolicy(QComboBox::NoInsert);
        return combo;
    }
    case ControlKind::BlackFrame: {
        auto* frame = new QFrame(&parent);
        frame->setFrameStyle(QFrame::Box | QFrame::Plain);
        frame->setLineWidth(1);
        // The change is made in a copy and takes effect only through setPalette; a Plain frame
        // draws its line in the WindowText colour.
        QPalette palette = frame->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        frame->setPalette(palette);
        return frame;
    }
    case ControlKind::PushButton:
        return new QPushButton(text, &parent);
    case ControlKind::DefaultButton: {
        auto* button = new QPushButton(text, &parent);
        button->setDefault(true);
        return button;
    }
    case ControlKind::EditBox:
        return new QLineEdit(text, &parent);
    case ControlKind::ListBox: {
        auto* list = new QListWidget(&parent);
        // The platform's list box with a vertical scroll bar shows it only while the entries
        // do not fit.
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        return list;
    }
    case ControlKind::ReportList: {
        auto* table = new QTableWidget(&parent);
        table->setShowGrid(true);
        table->verticalHeader()->hide();
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        return table;
    }
    case ControlKind::TabControl:
        return new QTabWidget(&parent);
    case ControlKind::Trackbar: {
        auto* slider = new QSlider(Qt::Horizontal, &parent);
        slider->setTickPosition(QSlider::TicksAbove);
        slider->setTickInterval(1);
        return slider;
    }
    }
    // Reached only for a kind that has no case above; Build then skips the control.
    return nullptr;
}

} // namespace

int DialogBuilder::ToPixelsX(int dialogUnits) {
    return MulDiv(dialogUnits, 6, 4);
}

int DialogBuilder::ToPixelsY(int dialogUnits) {
    return MulDiv(dialogUnits, 13, 8);
}

void DialogBuilder::Build(QWidget& client, const DialogResource& resource) {
    client.setFont(DialogFont());
    client.setFixedSize(ToPixelsX(resource.width), ToPixelsY(resource.height));
    std::vector<std::pair<QLabel*, int>> labels;
    for (const ControlResource& control : resource.controls) {
        QWidget* widget = CreateControl(client, control);
        if (widget == nullptr) {
            continue;
        }
        if (control.id != kNoId) {
            widget->setObjectName(QString::number(control.id));
        }
        // A ValueLabel is a QLabel as well, so both label kinds can name a buddy.
        if (auto* label = qobject_cast<QLabel*>(widget);
            label != nullptr && control.labelFor != kNoId) {
            labels.emplace_back(label, control.labelFor);
        }
        if (!control.accessibleName.empty()) {
            widget->setAccessibleName(QString::fromUtf8(control.accessibleName.data(),
                                                        qsizetype(control.accessibleName.size())));
        }
        const int height = control.kind == ControlKind::ComboBox ? ToPixelsY(kComboFieldDialogUnits)
                                                                 : ToPixelsY(control.height);
        widget->setGeometry(ToPixelsX(control.x), ToPixelsY(control.y), ToPixelsX(control.width),
                            height);
        if (control.kind == ControlKind::ComboBox) {
            // The dropped list shows as many entries as the resource's list height holds.
            auto* combo = static_cast<QComboBox*>(widget);
            // For a list height of 60 units: 98 px less the field's 20 px leaves 78, and 78 / 16
            // gives 4 entries. A list no taller than the field still shows one.
            combo->setMaxVisibleItems(std::max(1, (ToPixelsY(control.height) - height) / 16));
        }
    }
    // A label may name a control made after it.
    for (const auto& [label, id] : labels) {
        // An id that matches no widget gives nullptr, which leaves the label without a buddy.
        label->setBuddy(Find(client, id));
    }
}

bool DialogBuilder::Build(QWidget& client, int resourceId) {
    // The lookup comes first, so an unknown number leaves the client untouched.
    const DialogResource* resource = FindDialogResource(resourceId);
    if (resource == nullptr) {
        return false;
    }
    Build(client, *resource);
    return true;
}

QWidget* DialogBuilder::Find(const QWidget& client, int id) {
    // Object names are compared as decimal text, the form Build writes them in, so the two must
    // change together.
    return client.findChild<QWidget*>(QString::number(id));
}
