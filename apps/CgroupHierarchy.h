#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The cgroup v2 hierarchy, and the path of a cgroup given its id. A cgroup's id is the inode
// number of its directory under the cgroup2 mount, so the tree is walked once and kept as a map
// from id to path; an unknown id walks it again, at most once a second, so that a storm of
// lookups for a cgroup that is gone costs one walk a second. At most `maxCgroups` cgroups are
// kept (those past it are not found), which bounds the memory.
//
// Not thread-safe; one owner (the lookup worker).
class CgroupHierarchy final {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The mount point of the cgroup2 file system named in `mountinfo` (the text of
    // /proc/self/mountinfo): /sys/fs/cgroup on pure v2 systems, /sys/fs/cgroup/unified on
    // hybrid ones, else the first cgroup2 mount listed. Empty when there is none.
    static std::string FindMount(std::string_view mountinfo);
    // The same, read from this process's /proc/self/mountinfo.
    static std::string FindMount();

    explicit CgroupHierarchy(
        std::string mountPoint, Clock clock = [] { return std::chrono::steady_clock::now(); },
        std::size_t maxCgroups = 20000);

    const std::string& MountPoint() const { return mount; }

    // The cgroup's path relative to the mount point, without a leading slash ("" for the root
    // cgroup, "user.slice/user-1000.slice/session-2.scope" for one below). Empty optional when
    // no cgroup has that id.
    std::optional<std::string> PathOf(std::uint64_t id);

  private:
    void Walk();

    std::string mount;
    Clock clock;
    std::size_t maxCgroups;
    std::unordered_map<std::uint64_t, std::string> paths;
    std::optional<std::chrono::steady_clock::time_point> lastWalk;
};
