#pragma once

#include <string_view>

#include <QString>

// What more than one of the CMainDlg*.cpp files needs; not part of the window's interface.
namespace CMainDlgInternal {

// Resource texts are UTF-8.
QString FromView(std::string_view text);

} // namespace CMainDlgInternal
