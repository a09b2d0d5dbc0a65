/*
 * Turns a cgroup path, a uid and a socket inode into one identity by trying sources in a fixed
 * order, the cheap ones first. Identify splits the path into components and checks system units,
 * then the uid, then application unit names, all from text alone apart from a user database
 * lookup. Just when those fail does CommandHolding walk the processes of the cgroup, looking for a
 * descriptor that links to the inode. AppIdOfUnit can be used without an object. No result is
 * cached here, so a repeated question repeats the work.
 */
#include "apps/AppIdentifier.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <vector>

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

namespace {

// Bounds on the work of one search through /proc: processes in the cgroup read, and
// descriptors per process looked at.
constexpr std::size_t kMaxProcesses = 4096;
// Counts directory entries, "." and ".." included. Past the bound the search goes on with the next
// process instead of giving up.
constexpr std::size_t kMaxDescriptors = 65536;

// Gives 0 to 15, or -1 for any other character; UnescapeUnit tests for -1 before it does
// arithmetic with the result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes systemd's \xNN escapes; a backslash not followed by two hex digits stays as it is.
std::string UnescapeUnit(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The size test comes first so that text[i + 3] exists. For "\x2d" the digits give 2 * 16
        // + 13 = 45, which is '-'; i then skips three more characters and the loop the fourth.
        if (text[i] == '\\' && text.size() - i >= 4 && text[i + 1] == 'x' &&
            HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Splits off a leading launcher word: "gnome-firefox" -> "firefox"; "firefox" stays.
std::string_view WithoutLauncher(std::string_view rest) {
    // Must see the name still escaped: a dash inside an id is written \x2d there, so the first
    // plain dash ends the launcher. A leading dash has no launcher before it, and the text stays
    // whole.
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0) {
        return rest;
    }
    return rest.substr(dash + 1);
}

// The parts are views into `path`, so the string behind it must outlive them. Leading, trailing
// and doubled slashes give no empty parts.
std::vector<std::string_view> Components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            parts.push_back(part);
        }
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    }
    return parts;
}

// The user's login name; empty when the user database has none.
std::string UserName(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for no fixed limit, hence the fallback size. The buffer doubles while
    // the entry does not fit, until it has reached 1 MiB; a lookup that still fails leaves `found`
    // null and yields an empty name.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return {};
    }
    return found->pw_name;
}

// A file that cannot be opened or read gives an empty line, which callers treat as no answer.
std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

AppIdentifier::AppIdentifier(std::string cgroupMount, std::uint32_t ownUidValue,
                             std::string procRoot)
    : mount(std::move(cgroupMount)), ownUid(ownUidValue), proc(std::move(procRoot)) {}

std::string AppIdentifier::AppIdOfUnit(std::string_view unit) {
    constexpr std::string_view prefix = "app-";
    if (unit.substr(0, prefix.size()) != prefix) {
        return {};
    }
    std::string_view rest;
    if (EndsWith(unit, ".scope")) {
        // app-[<launcher>-]<id>-<random>.scope: the random part is required.
        const std::string_view body = unit.substr(prefix.size(), unit.size() - prefix.size() - 6);
        // The last dash starts the random part. "app-gnome-firefox-1234.scope" has the body
        // "gnome-firefox-1234", leaves "gnome-firefox" here and ends as "firefox".
        const std::size_t dash = body.rfind('-');
        if (dash == std::string_view::npos || dash + 1 == body.size()) {
            return {};
        }
        rest = body.substr(0, dash);
    } else if (EndsWith(unit, ".service")) {
        // app-[<launcher>-]<id>[@<random>].service
        const std::string_view body = unit.substr(prefix.size(), unit.size() - prefix.size() - 8);
        // Without an '@', find gives npos and the whole body is kept.
        rest = body.substr(0, body.find('@'));
    } else {
        return {};
    }
    // Unescaping comes after the splitting; done earlier, a \x2d within the id would become a dash
    // and be taken for the end of a launcher word.
    const std::string id = UnescapeUnit(WithoutLauncher(rest));
    if (id.empty()) {
        return {};
    }
    // Checked on the unescaped text, since an escape such as \x2f could bring in a slash that the
    // unit name itself did not show.
    for (const char c : id) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return {};
        }
    }
    return id;
}

AppIdentifier::Identity AppIdentifier::Identify(const std::optional<std::string>& cgroupPath,
                                                std::uint32_t uid, std::uint64_t inode) const {
    // The components point into *cgroupPath, which the caller keeps alive for the whole call.
    const std::vector<std::string_view> parts =
        cgroupPath ? Components(*cgroupPath) : std::vector<std::string_view>{};
    // Comes before the uid test, so a system service running under another uid is still named by
    // its unit and not by its user.
    if (!parts.empty() && (parts.front() == "system.slice" || parts.front() == "init.scope")) {
        // Walks from the innermost component outwards, so a nested unit wins over the one that
        // contains it.
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
            if (EndsWith(*part, ".service") || EndsWith(*part, ".scope")) {
                const std::string unit = UnescapeUnit(*part);
                return {Kind::Service, unit, unit};
            }
        }
    }
    if (uid != ownUid) {
        const std::string user = UserName(uid);
        if (user.empty()) {
            return {Kind::User, "user:" + std::to_string(uid), "User " + std::to_string(uid)};
        }
        return {Kind::User, "user:" + user, user};
    }
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        std::string id = AppIdOfUnit(*part);
        if (!id.empty()) {
            return {Kind::Application, id, id};
        }
    }
    if (cgroupPath) {
        if (std::optional<std::string> command = CommandHolding(*cgroupPath, inode)) {
            return {Kind::Executable, "exe:" + *command, *command};
        }
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
            // user@<uid>.service is the user's service manager, an ancestor of the units it runs;
            // accepting it would lump unrelated sockets together under one name.
            if (EndsWith(*part, ".service") && part->substr(0, 5) != "user@") {
                const std::string unit = UnescapeUnit(*part);
                return {Kind::Service, unit, unit};
            }
        }
    }
    return {};
}

std::optional<std::string> AppIdentifier::CommandHolding(const std::string& cgroupPath,
                                                         std::uint64_t inode) const {
    if (mount.empty() || inode == 0) {
        return std::nullopt;
    }
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::ifstream procs(cgroupPath.empty() ? mount + "/cgroup.procs"
                                           : mount + "/" + cgroupPath + "/cgroup.procs");
    std::string pidText;
    // Skipped lines count towards the bound too, so the loop ends however the list looks.
    for (std::size_t read = 0; read < kMaxProcesses && std::getline(procs, pidText); ++read) {
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string process = proc + "/" + pidText;
        const std::string descriptors = process + "/fd";
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(descriptors.c_str()),
                                                          ::closedir);
        // The process may have ended since the list was read, or its table may not be readable;
        // the others are still tried.
        if (!listing) {
            continue;
        }
        // This descriptor belongs to `listing` and must not be closed separately.
        const int fd = ::dirfd(listing.get());
        std::size_t seen = 0;
        while (const dirent* entry = ::readdir(listing.get())) {
            if (++seen > kMaxDescriptors) {
                break;
            }
            // The target is at most 29 bytes: "socket:[", 20 digits and "]". A longer link is cut
            // at 64 bytes and so fails the length test, as does the -1 for entries that are no
            // links. readlinkat adds no terminating null, hence the explicit length.
            char link[64];
            const ssize_t length = ::readlinkat(fd, entry->d_name, link, sizeof link);
            if (length != static_cast<ssize_t>(target.size()) ||
                std::string_view(link, static_cast<std::size_t>(length)) != target) {
                continue;
            }
            std::string command = FirstLine(process + "/comm");
            // The process can vanish between the match and this read; the file name of its
            // executable is the second choice. If both are empty the search continues.
            if (command.empty()) {
                char exe[4096];
                const std::string exeLink = process + "/exe";
                const ssize_t got = ::readlink(exeLink.c_str(), exe, sizeof exe);
                if (got > 0) {
                    const std::string_view path(exe, static_cast<std::size_t>(got));
                    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the
                    // whole text.
                    command = std::string(path.substr(path.rfind('/') + 1));
                }
            }
            if (!command.empty()) {
                return command;
            }
        }
    }
    return std::nullopt;
}
