/*
 * Holds the layout of the dialogs and the main menu as constant tables and hands them out
 * read-only. Each control table is viewed by one row of kDialogs, which adds the dialog's number,
 * caption and size; FindDialogResource searches those rows, and MainMenuResource returns the menu
 * table whole. Everything lives in static storage, so the returned pointer and spans stay valid
 * for the whole run, need no set-up call and are not the caller's to free.
 */
#include "res/DialogResource.h"

#include <array>

#include "res/ResourceIds.h"

namespace {

using K = ControlKind;

// Control numbers are written as plain figures here, so 1013 and 1037 must be kept equal to
// ControlId::ProfileSelector and ControlId::GraphFrame by hand. The combo box's 59 is the height
// of its dropped list: it reaches y 66 on paper, across the group boxes that start at 25, without
// being a clash. The graph ends at 260 by 179, leaving a margin of 7 in the 267 by 186 dialog.
constexpr ControlResource kMainControls[] = {
    {K::Label, kNoId, "Download:", 15, 38, 35, 8},
    {K::Label, kNoId, "Upload:", 15, 49, 26, 8},
    {K::ValueLabel, 1001, "", 56, 38, 42, 9, "Current download rate"},
    {K::ValueLabel, 1002, "", 56, 49, 42, 9, "Current upload rate"},
    {K::GroupBox, kNoId, "Current", 7, 25, 123, 41},
    {K::GroupBox, kNoId, "Average", 137, 25, 123, 41},
    {K::Label, 1007, "KB/sec", 101, 38, 22, 8},
    {K::Label, 1008, "KB/sec", 101, 49, 22, 8},
    {K::Label, kNoId, "Download:", 144, 38, 35, 8},
    {K::Label, kNoId, "Upload:", 144, 49, 26, 8},
    {K::ValueLabel, 1003, "", 185, 38, 42, 9, "Average download rate"},
    {K::ValueLabel, 1004, "", 185, 49, 42, 9, "Average upload rate"},
    {K::Label, 1031, "KB/sec", 230, 38, 22, 8},
    {K::Label, 1032, "KB/sec", 230, 49, 22, 8},
    {K::Label, kNoId, "Download:", 15, 81, 35, 8},
    {K::Label, kNoId, "Upload:", 15, 92, 26, 8},
    {K::ValueLabel, 1005, "", 56, 81, 42, 9, "Current download overhead"},
    {K::ValueLabel, 1006, "", 56, 92, 42, 9, "Current upload overhead"},
    {K::GroupBox, kNoId, "Current Overhead", 7, 68, 123, 41},
    {K::Label, 1009, "KB/sec", 101, 81, 22, 8},
    {K::Label, 1010, "KB/sec", 101, 92, 22, 8},
    {K::GroupBox, kNoId, "Average Overhead", 137, 68, 123, 41},
    {K::Label, kNoId, "Download:", 144, 81, 35, 8},
    {K::Label, kNoId, "Upload:", 144, 92, 26, 8},
    {K::ValueLabel, 1011, "", 185, 81, 42, 9, "Average download overhead"},
    {K::ValueLabel, 1012, "", 185, 92, 42, 9, "Average upload overhead"},
    {K::Label, 1033, "KB/sec", 230, 81, 22, 8},
    {K::Label, 1034, "KB/sec", 230, 92, 22, 8},
    {K::ComboBox, 1013, "", 7, 7, 123, 59, "Profile"},
    {K::BlackFrame, 1037, "", 7, 115, 253, 64, "Rate graph"},
};

// The three value labels carry Ratewick's own details.
constexpr ControlResource kAboutControls[] = {
    {K::DefaultButton, 1, "OK", 92, 53, 50, 14},
    {K::Label, kNoId, "Author:", 7, 7, 26, 8},
    {K::Label, kNoId, "EMail:", 7, 21, 20, 8},
    {K::Label, kNoId, "Website:", 7, 35, 30, 8},
    {K::Label, kNoId, "The Ratewick developers", 50, 7, 53, 8},
    {K::Label, kNoId, "ratewick@localhost", 50, 21, 84, 8},
    {K::Label, kNoId, "file:///usr/share/doc/ratewick", 50, 35, 68, 8},
};

constexpr ControlResource kOptionsControls[] = {
    {K::DefaultButton, 1, "OK", 216, 19, 50, 14},
    {K::TabControl, 1014, "", 7, 7, 202, 150, "Options pages"},
};

// The empty braces before a buddy number fill accessibleName, since the fields are given by
// position and labelFor comes after it. "0" and "60" are fixed texts at the slider's ends; a row
// has no field for a slider's range, so a change of range has to be matched here.
constexpr ControlResource kGeneralControls[] = {
    {K::GroupBox, kNoId, "Interface", 7, 7, 181, 121},
    {K::Label, kNoId, "Data Rate:", 15, 21, 36, 8, {}, 1018},
    {K::ComboBox, 1018, "", 61, 19, 48, 109, "Data rate unit"},
    {K::GroupBox, kNoId, "Graph", 15, 51, 163, 70},
    {K::Label, kNoId, "Download Rate:", 23, 65, 52, 8},
    {K::Label, kNoId, "Upload Rate:", 23, 80, 43, 8},
    {K::Label, kNoId, "Graph History:", 23, 105, 48, 8, {}, 1017},
    {K::Trackbar, 1017, "", 77, 102, 97, 11, "Graph history"},
    {K::Label, kNoId, "0", 82, 94, 8, 8},
    {K::Label, kNoId, "60", 164, 94, 9, 8},
};

// "Add" and "Remove" each appear three times, so the accessible names are what tells these buttons
// apart for a screen reader.
constexpr ControlResource kProfilesControls[] = {
    {K::Label, kNoId, "Profile:", 7, 9, 24, 8, {}, 1021},
    {K::ComboBox, 1021, "", 37, 7, 96, 121, "Profile"},
    {K::PushButton, 1036, "Add", 155, 7, 33, 10, "Add profile"},
    {K::PushButton, 1035, "Remove", 155, 21, 33, 10, "Remove profile"},
    {K::Label, kNoId, "IP:", 7, 25, 10, 8, {}, 1030},
    {K::ComboBox, 1030, "", 37, 23, 96, 105, "Profile's IP address"},
    {K::GroupBox, kNoId, "IP Filter", 7, 39, 181, 43},
    {K::EditBox, 1022, "", 14, 49, 81, 14, "IP filter to add"},
    {K::PushButton, 1024, "Add", 14, 66, 33, 11, "Add IP filter"},
    {K::PushButton, 1025, "Remove", 62, 66, 33, 11, "Remove IP filter"},
    {K::ListBox, 1023, "", 101, 47, 80, 30, "IP filters"},
    {K::GroupBox, kNoId, "Port Filter", 7, 85, 181, 43},
    {K::EditBox, 1026, "", 14, 95, 38, 14, "Port filter to add"},
    {K::PushButton, 1028, "Add", 14, 112, 33, 11, "Add port filter"},
    {K::PushButton, 1029, "Remove", 62, 112, 33, 11, "Remove port filter"},
    {K::ListBox, 1027, "", 101, 93, 80, 30, "Port filters"},
};

// 1036 is a combo box here but the "Add profile" button in kProfilesControls: a control number is
// unique only within its own table. The labels follow the combo boxes they name, whereas in the
// pages above they precede them, so labelFor can be resolved only once the whole table is known.
constexpr ControlResource kHistoryControls[] = {
    {K::ComboBox, 1036, "", 39, 7, 81, 50, "Profile"},
    {K::ComboBox, 1042, "", 39, 23, 81, 56, "Size unit"},
    {K::ComboBox, 1041, "", 71, 45, 51, 95, "Month"},
    {K::ComboBox, 1040, "", 131, 45, 48, 95, "Year"},
    {K::ReportList, 1038, "", 7, 62, 234, 79, "Day totals"},
    {K::Label, kNoId, "Profile:", 7, 9, 24, 8, {}, 1036},
    {K::Label, kNoId, "Size:", 7, 25, 16, 8, {}, 1042},
};

// The array's length and each span's length are deduced, so a new row or control needs no count
// changed.
constexpr std::array kDialogs = {
    DialogResource{ResourceId::MainDialog, "Ratewick", 267, 186, kMainControls},
    DialogResource{ResourceId::AboutDialog, "Ratewick v1.3", 149, 74, kAboutControls},
    DialogResource{ResourceId::OptionsDialog, "Options", 273, 164, kOptionsControls},
    DialogResource{ResourceId::GeneralPage, "", 195, 135, kGeneralControls},
    DialogResource{ResourceId::ProfilesPage, "", 195, 135, kProfilesControls},
    DialogResource{ResourceId::HistoryDialog, "Activity History", 248, 148, kHistoryControls},
};

// Rows of one menu repeat its title and stand together, as the three "&Help" rows do.
constexpr MenuItemResource kMainMenu[] = {
    {"&File", "E&xit", ResourceId::CommandExit},
    {"&View", "&Bandwidth Activity", ResourceId::CommandHistory},
    {"&Options", "&General", ResourceId::CommandOptions},
    {"&Help", "&Manual", ResourceId::CommandManual},
    {"&Help", "", 0},
    {"&Help", "&About", ResourceId::CommandAbout},
};

} // namespace

const DialogResource* FindDialogResource(int id) {
    // Bound by reference because the address is returned: a copy would be gone after the loop.
    for (const DialogResource& dialog : kDialogs) {
        if (dialog.id == id) {
            return &dialog;
        }
    }
    // Menu number 134 ends up here too, as it has no row in kDialogs.
    return nullptr;
}

std::span<const MenuItemResource> MainMenuResource() {
    return kMainMenu;
}
