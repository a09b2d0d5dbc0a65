#pragma once

// Resource numbers of dialogs and menu commands.
namespace ResourceId {
inline constexpr int MainDialog = 102;
inline constexpr int AboutDialog = 131;
inline constexpr int OptionsDialog = 133;
inline constexpr int GeneralPage = 135;
inline constexpr int ProfilesPage = 136;
inline constexpr int HistoryDialog = 138;

inline constexpr int CommandExit = 32773;
inline constexpr int CommandOptions = 32772;
inline constexpr int CommandAbout = 32775;
inline constexpr int CommandManual = 32776;
inline constexpr int CommandHistory = 32777;
} // namespace ResourceId

// Control numbers within their dialogs, by what each control is. Tests and the resources find
// controls by these numbers, so they stay as the resources give them.
namespace ControlId {
// The main window.
inline constexpr int ProfileSelector = 1013;
inline constexpr int GraphFrame = 1037;
// Options.
inline constexpr int OptionsTabs = 1014;
inline constexpr int GraphHistorySlider = 1017;
inline constexpr int DataRateSelector = 1018;
inline constexpr int ProfileNameSelector = 1021;
inline constexpr int IpFilterField = 1022;
inline constexpr int IpFilterList = 1023;
inline constexpr int AddIpFilter = 1024;
inline constexpr int RemoveIpFilter = 1025;
inline constexpr int PortField = 1026;
inline constexpr int PortList = 1027;
inline constexpr int AddPort = 1028;
inline constexpr int RemovePort = 1029;
inline constexpr int LocalAddressSelector = 1030;
inline constexpr int RemoveProfile = 1035;
inline constexpr int AddProfile = 1036;
// Activity History.
inline constexpr int HistoryProfileSelector = 1036;
inline constexpr int HistoryDayList = 1038;
inline constexpr int HistoryYearSelector = 1040;
inline constexpr int HistoryMonthSelector = 1041;
inline constexpr int HistorySizeSelector = 1042;
} // namespace ControlId
