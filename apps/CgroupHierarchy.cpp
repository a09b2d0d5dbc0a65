/*
 * Finds where the cgroup2 file system is mounted and maps directory inodes below it to relative
 * paths. PathOf answers from the map and calls Walk on a miss, unless the last walk is too recent.
 * Walk throws the old map away and rebuilds it from the directory tree, so removed cgroups
 * disappear and a new one becomes visible with the first walk after it was made. The clock is
 * passed in, and the walk limit depends on it alone.
 */
#include "apps/CgroupHierarchy.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Mount points in mountinfo have blanks, tabs, newlines and backslashes written as octal
// escapes (\040, \011, \012, \134).
std::string UnescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // At least four characters must remain for the three digits to exist. A first digit up to
        // 3 keeps the value within a byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank, and \377
        // gives 255.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The fields are views into `line`; runs of blanks count as one separator.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

} // namespace

std::string CgroupHierarchy::FindMount(std::string_view mountinfo) {
    std::string first;
    std::string unified;
    while (!mountinfo.empty()) {
        const std::size_t newline = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, newline);
        mountinfo.remove_prefix(newline == std::string_view::npos ? mountinfo.size() : newline + 1);
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
        const std::vector<std::string_view> fields = SplitBlanks(line);
        // Six fixed fields (0 to 5) come first, then any number of optional ones, so the "-" is
        // searched for from index 6. The type follows it. A line that passes the test below has at
        // least eight fields, so fields[4] exists.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        if (separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2") {
            continue;
        }
        std::string point = UnescapeMountField(fields[4]);
        if (point == "/sys/fs/cgroup") {
            // The preferred place ends the search at once; the other candidates are decided after
            // the last line.
            return point;
        }
        if (point == "/sys/fs/cgroup/unified") {
            unified = point;
        } else if (first.empty()) {
            first = point;
        }
    }
    return unified.empty() ? first : unified;
}

std::string CgroupHierarchy::FindMount() {
    std::ifstream file("/proc/self/mountinfo");
    std::ostringstream text;
    text << file.rdbuf();
    return FindMount(text.str());
}

CgroupHierarchy::CgroupHierarchy(std::string mountPoint, Clock clockNow, std::size_t limit)
    : mount(std::move(mountPoint)), clock(std::move(clockNow)), maxCgroups(limit) {}

std::optional<std::string> CgroupHierarchy::PathOf(std::uint64_t id) {
    auto known = paths.find(id);
    if (known == paths.end()) {
        const auto now = clock();
        // With a walk at 10.0 s, an unknown id at 10.4 s gets no answer without a walk, and one at
        // 11.0 s walks again. Known ids are not held back by this.
        if (lastWalk && now - *lastWalk < std::chrono::seconds(1)) {
            return std::nullopt;
        }
        // Set before the walk, so that a walk that fails or finds nothing counts against the limit
        // as well.
        lastWalk = now;
        Walk();
        known = paths.find(id);
        if (known == paths.end()) {
            return std::nullopt;
        }
    }
    return known->second;
}

void CgroupHierarchy::Walk() {
    // Cleared before the mount is checked: if the mount has gone, the old paths go with it.
    paths.clear();
    struct stat top {};
    if (mount.empty() || ::stat(mount.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
        return;
    }
    // The root cgroup has the empty path, which is also the first directory to be listed.
    paths.emplace(top.st_ino, std::string());
    std::vector<std::string> pending{std::string()};
    // An explicit stack instead of recursion, so deep trees do not use up the call stack.
    while (!pending.empty() && paths.size() < maxCgroups) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        const std::string directory = relative.empty() ? mount : mount + "/" + relative;
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
        if (!listing) {
            continue;
        }
        const int fd = ::dirfd(listing.get());
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            // Some file systems do not report the entry type; DT_UNKNOWN entries are settled by
            // the stat below, which is needed for the inode anyway.
            if (name == "." || name == ".." ||
                (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
                continue;
            }
            struct stat child {};
            // Relative to the open directory, so no full path is built for entries that are then
            // dropped. One that was removed meanwhile is skipped.
            if (::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(child.st_mode)) {
                continue;
            }
            std::string path =
                relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            if (paths.size() >= maxCgroups) {
                break;
            }
            // The map takes a copy first; the string is moved into the stack afterwards, so these
            // two lines cannot be swapped.
            paths.emplace(child.st_ino, path);
            pending.push_back(std::move(path));
        }
    }
}
