// GIO before Qt: Qt's keyword macros ("signals") would break GIO's headers.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "ui/DesktopApps.h"

#include <memory>
#include <optional>

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct FreeText {
    void operator()(char* text) const { g_free(text); }
};

// An application id may name a desktop entry: not a unit, a user, an executable or the rest.
bool MayHaveEntry(const std::string& id) {
    // A colon or slash anywhere rules the id out, before GIO is asked.
    if (id.empty() || id == "unattributed" || id.find(':') != std::string::npos ||
        id.find('/') != std::string::npos) {
        return false;
    }
    for (const char* unit : {".service", ".scope", ".slice"}) {
        const std::string suffix(unit);
        // The size test keeps the subtraction below from wrapping on short ids. For
        // "cups.service", 12 - 8 = 4, so the comparison starts at the dot.
        if (id.size() > suffix.size() &&
            id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return false;
        }
    }
    return true;
}

// `icon` is borrowed from its application info, so it is not released here. A null QIcon means
// that nothing usable was found.
QIcon IconOf(GIcon* icon) {
    if (icon == nullptr) {
        return {};
    }
    if (G_IS_THEMED_ICON(icon)) {
        // The most specific name first, then the fallbacks GIO derived from it.
        const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
        for (; names != nullptr && *names != nullptr; ++names) {
            const QIcon themed = QIcon::fromTheme(QString::fromUtf8(*names));
            if (!themed.isNull()) {
                return themed;
            }
        }
        return {};
    }
    if (G_IS_FILE_ICON(icon)) {
        // GIO allocates the path for the caller, hence FreeText; it is null when the file has no
        // local path.
        const std::unique_ptr<char, FreeText> path(
            g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
        if (path) {
            return QIcon(QString::fromUtf8(path.get()));
        }
    }
    return {};
}

std::optional<DesktopApps::Shown> FromEntry(const std::string& id) {
    if (!MayHaveEntry(id)) {
        return std::nullopt;
    }
    // Owns the one reference GIO returns. The name and icon read from it below belong to it, so
    // both are converted before it goes.
    const std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(
        g_desktop_app_info_new((id + ".desktop").c_str()));
    if (!info) {
        return std::nullopt;
    }
    const char* name = g_app_info_get_name(G_APP_INFO(info.get()));
    if (name == nullptr || *name == '\0') {
        return std::nullopt;
    }
    return DesktopApps::Shown{QString::fromUtf8(name),
                              IconOf(g_app_info_get_icon(G_APP_INFO(info.get())))};
}

} // namespace

// The first answer for an id is final: later calls return it even with another `fallbackName`. The
// reference stays valid while this object lives, because std::map does not move its elements on
// insertion and none are erased here.
const DesktopApps::Shown& DesktopApps::Of(const std::string& id, const std::string& fallbackName) {
    const auto found = known.find(id);
    if (found != known.end()) {
        return found->second;
    }
    Shown shown;
    if (std::optional<Shown> entry = FromEntry(id)) {
        // An entry's icon may be null and is kept so; the generic icon is only for ids without a
        // usable entry.
        shown = std::move(*entry);
    } else {
        shown.name = QString::fromStdString(fallbackName.empty() ? id : fallbackName);
        shown.icon = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    }
    return known.emplace(id, std::move(shown)).first->second;
}
