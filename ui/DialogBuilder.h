#pragma once

#include "res/DialogResource.h"

class QWidget;

// Turns a dialog resource into Qt widgets. Dialog units convert with the fixed base units of
// the dialog font (6 x 13 px at 96 dpi): x px = du * 6 / 4, y px = du * 13 / 8, rounded half
// away from zero as MulDiv rounds. Every control with a number gets that number as its object
// name, so code and tests find controls as the resources number them.
class DialogBuilder final {
  public:
    static int ToPixelsX(int dialogUnits);
    static int ToPixelsY(int dialogUnits);

    // Creates the controls as children of `client` (owned by it through Qt's parent
    // ownership), gives `client` the dialog font and fixes its size to the resource's.
    static void Build(QWidget& client, const DialogResource& resource);
    // Same, by resource number; false when there is no such resource.
    static bool Build(QWidget& client, int resourceId);

    // The control numbered `id` among the descendants of `client`, or nullptr.
    static QWidget* Find(const QWidget& client, int id);
    template <class T> static T* Control(const QWidget& client, int id) {
        return dynamic_cast<T*>(Find(client, id));
    }
};
