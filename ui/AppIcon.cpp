#include "ui/AppIcon.h"

#include <QString>

// Declares the resource initialiser in the global namespace, where the resource compiler
// defines it: the resource lives in a static library, and this keeps the linker from dropping it.
static void InitIconResource() {
    Q_INIT_RESOURCE(ratewick);
}

QIcon LoadAppIcon() {
    InitIconResource();
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/ratewick-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}
