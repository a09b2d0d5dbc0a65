#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Names the application behind one socket from what the socket diagnostics and the cgroup
// hierarchy tell about it, by the desktop-environment convention for unit names:
//   - a system service by its unit (system.slice/cups.service -> "cups.service");
//   - another user's socket by that user, whatever unit it is in (that user's applications are
//     not this user's to tell apart);
//   - the innermost unit named app-[<launcher>-]<id>-<random>.scope or
//     app-[<launcher>-]<id>[@<random>].service by <id>;
//   - a socket of this user outside any application unit by the command name of the process
//     in its cgroup that holds it, where /proc shows it; failing that a user service by its unit;
//   - anything else is unattributed.
// Reads the cgroup's process list and those processes' descriptor tables (bounded); the rest is
// pure. Not thread-safe only in that /proc may change between reads.
class AppIdentifier final {
  public:
    enum class Kind : std::uint8_t { Application, Service, User, Executable, Unattributed };

    // `id` is stable across runs and unique across kinds: a desktop application id, a unit
    // name, "user:<name>" ("user:<uid>" without a name), "exe:<command>" or "unattributed". `name`
    // is what to show until a desktop entry gives a better one.
    struct Identity {
        Kind kind = Kind::Unattributed;
        std::string id = "unattributed";
        std::string name = "Unattributed";
        bool operator==(const Identity&) const = default;
    };

    // `cgroupMount`: the cgroup2 mount point (CgroupHierarchy::FindMount), empty if none;
    // `ownUid`: the uid whose processes may be looked into; `procRoot`: where /proc is.
    AppIdentifier(std::string cgroupMount, std::uint32_t ownUid, std::string procRoot = "/proc");

    // `cgroupPath`: relative to the mount (CgroupHierarchy::PathOf), empty optional if unknown.
    Identity Identify(const std::optional<std::string>& cgroupPath, std::uint32_t uid,
                      std::uint64_t inode) const;

    // The application id in a unit name of the convention above (escapes such as \x2d undone),
    // or empty when the name is not such a unit or the id would not be a plain name.
    static std::string AppIdOfUnit(std::string_view unit);

  private:
    std::optional<std::string> CommandHolding(const std::string& cgroupPath,
                                              std::uint64_t inode) const;

    std::string mount;
    std::uint32_t ownUid;
    std::string proc;
};
