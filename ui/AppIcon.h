#pragma once

#include <QIcon>

// The application icon (resource 130) in every size the desktop asks for: window, taskbar and
// tray. Loaded from the Qt resource compiled into the window library.
QIcon LoadAppIcon();
