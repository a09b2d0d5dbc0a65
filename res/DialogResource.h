#pragma once

#include <span>
#include <string_view>

// Dialog and menu resources as plain data. Positions and sizes are in dialog units of the
// dialog font; ui/DialogBuilder turns them into widgets at the fixed pixel conversion.
enum class ControlKind {
    Label,      // static text
    ValueLabel, // static text with a sunken edge
    GroupBox,
    ComboBox,   // drop-down with edit field, unsorted; height is that of the dropped list
    BlackFrame, // static black frame
    PushButton,
    DefaultButton, // default push button
    EditBox,       // bordered edit field, scrolling horizontally
    ListBox,       // bordered, vertical scroll bar, notifying, unsorted
    ReportList,    // list view in report mode with a border
    TabControl,
    Trackbar, // horizontal, automatic ticks on its top side
};

// A control without an identifier has id kNoId.
inline constexpr int kNoId = -1;

struct ControlResource {
    ControlKind kind;
    int id;
    std::string_view text;
    int x;
    int y;
    int width;
    int height;
    // What a screen reader says for a control whose text alone does not say what it is (a
    // figure, a list, one of several "Add" buttons); empty: its text, or a label buddy's.
    std::string_view accessibleName = {};
    // For a label: the control it names (its buddy), whose accessibility relations then point
    // to the label; Qt on Linux speaks a combo box's entry as its name, the label beside it.
    int labelFor = kNoId;
};

struct DialogResource {
    int id;
    std::string_view caption;
    int width;
    int height;
    std::span<const ControlResource> controls;
};

// One item of a menu bar; command 0 is a separator. Texts carry their keyboard mnemonic as
// "&File" does: the letter after "&" is unique within its menu.
struct MenuItemResource {
    std::string_view menu;
    std::string_view item;
    int command;
};

// nullptr for an unknown resource number.
const DialogResource* FindDialogResource(int id);
// Menu 134, the main window's menu bar, in display order.
std::span<const MenuItemResource> MainMenuResource();
