#pragma once

class QComboBox;
class QString;
class QWidget;

// Adjusts the look of Qt's controls where it would not fit the layouts of the dialog
// resources, which were made for the platform's dialog font and controls.
class ControlLook final {
  public:
    // Every group box under `client`: a thin frame whose top line runs through the middle of
    // the caption, so that controls laid out just below the caption lie inside the frame. (Qt's
    // style puts the caption above the frame, which shifts the frame onto the first controls.)
    static void GroupBoxes(QWidget& client);
    // Every combo box under `client`: a drop-down button as narrow as the platform's (17 px)
    // and the edit field up to it, so that texts such as "September" fit the narrow selectors.
    static void ComboBoxes(QWidget& client);
    // The width a combo box laid out by ComboBoxes needs to show `text` whole in its edit
    // field (whose line edit keeps 2 px on each side of the text).
    static int ComboWidthFor(const QComboBox& combo, const QString& text);
};
