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
