#include "storage/ProfileFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/FileDescriptor.h"
#include "storage/PrimaryGroup.h"
#include "storage/ProfileFileInternal.h"

using ProfileFileInternal::ErrorText;
using ProfileFileInternal::FormatCount;
using ProfileFileInternal::IdentityOf;
using ProfileFileInternal::IsWritableCount;

namespace {

// The three markup characters as predefined entities; carriage return, line feed and tab as
// character references, which the reader's line-end and attribute handling leave as they are
// (a raw CR LF would read back as LF).
void AppendEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        switch (c) {
        case '\r':
            out += "&#13;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
}

void AppendElement(std::string& out, std::string_view tag, const std::string& text) {
    out += "\t\t<";
    out += tag;
    out += '>';
    AppendEscaped(out, text);
    out += "</";
    out += tag;
    out += ">\r\n";
}

void AppendDayLine(std::string& out, std::string_view tag, std::int32_t year, int month, int day,
                   double count) {
    out += "\t\t<";
    out += tag;
    out += " y=\"";
    out += std::to_string(year);
    out += "\" m=\"";
    out += std::to_string(month);
    out += "\" d=\"";
    out += std::to_string(day);
    out += "\">";
    out += FormatCount(count);
    out += "</";
    out += tag;
    out += ">\r\n";
}

void AppendAttribute(std::string& out, std::string_view name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

// One line after the port filters; every value but the command is digits, a day or a keyword,
// so only the command needs escaping. The "already used" figure is written only when there is
// one.
void AppendPlan(std::string& out, const DataPlan& plan) {
    out += "\t\t<plan";
    if (plan.period == DataPlan::Period::Month) {
        AppendAttribute(out, "period", "month");
        AppendAttribute(out, "start", std::to_string(plan.startDay));
    } else {
        AppendAttribute(out, "period", "days");
        AppendAttribute(out, "length", std::to_string(plan.lengthDays));
        AppendAttribute(out, "start", plan.firstStart.Iso());
    }
    AppendAttribute(out, "limit", std::to_string(plan.limitBytes));
    AppendAttribute(out, "count", plan.counted == DataPlan::Counted::Both ? "both" : "down");
    AppendAttribute(out, "warn", std::to_string(plan.warnPercent));
    if (plan.usedBefore > 0) {
        AppendAttribute(out, "used", std::to_string(plan.usedBefore));
        AppendAttribute(out, "usedFrom", plan.usedPeriodStart.Iso());
    }
    // Only an action beyond the notification is written, so plans without one keep their line.
    if (plan.atAllowance == DataPlan::AtAllowance::MarkMetered) {
        AppendAttribute(out, "atAllowance", "metered");
    } else if (plan.atAllowance == DataPlan::AtAllowance::RunCommand) {
        AppendAttribute(out, "atAllowance", "command");
        out += " command=\"";
        // As element text is escaped, and the quote that would end the attribute besides.
        for (const char c : plan.allowanceCommand) {
            if (c == '"') {
                out += "&quot;";
            } else {
                AppendEscaped(out, std::string(1, c));
            }
        }
        out += '"';
    }
    out += "/>\r\n";
}

// Profile and ProfileCopy hold the saved fields under the same names.
template <typename Source> std::string FileText(const Source& profile) {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<Profiles>\r\n\t<Profile>\r\n";
    AppendElement(out, "name", profile.name);
    AppendElement(out, "ip", profile.ip);
    // Only in the files of profiles bound to a network, so every other file stays as it was.
    if (!profile.network.empty()) {
        AppendElement(out, "network", profile.network);
    }
    for (const IpFilter& entry : profile.ipFilters) {
        AppendElement(out, "ipFilter", entry.Typed());
    }
    for (const PortFilter& entry : profile.portFilters) {
        AppendElement(out, "portFilter", entry.Typed());
    }
    // A plan the reader would drop is not written either.
    if (profile.plan && profile.plan->IsValid()) {
        AppendPlan(out, *profile.plan);
    }
    for (const YearHistory& history : profile.years) {
        for (int month = 0; month < YearHistory::kMonths; ++month) {
            for (int day = 0; day < YearHistory::kDays; ++day) {
                const YearHistory::Cell& cell = history.cells[month][day];
                // Written only when greater than zero: negative and NaN counts get no line.
                if (IsWritableCount(cell.down)) {
                    AppendDayLine(out, "down", history.year, month, day, cell.down);
                }
                if (IsWritableCount(cell.up)) {
                    AppendDayLine(out, "up", history.year, month, day, cell.up);
                }
            }
        }
    }
    out += "\t</Profile>\r\n</Profiles>";
    return out;
}

// Removes a temporary file (`filePath` relative to `directoryFd`) unless it was renamed into
// place.
class TemporaryFile final {
  public:
    TemporaryFile(int directoryFd, std::string filePath)
        : directory(directoryFd), path(std::move(filePath)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!committed) {
            ::unlinkat(directory, path.c_str(), 0);
        }
    }

    const std::string& Path() const { return path; }
    void Commit() { committed = true; }

  private:
    int directory = AT_FDCWD;
    std::string path;
    bool committed = false;
};

// Directory part of a prefix, with its trailing "/"; empty for the current directory.
std::string DirectoryOf(const std::string& prefix) {
    const std::size_t slash = prefix.rfind('/');
    return slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
}

// Opens a new file that no one else holds, beside the target. The name never ends in ".xml",
// so a temporary file left by a crash is never listed as a profile.
int CreateTemporary(int directoryFd, const std::string& directory, std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = directory + ".ratewick-save-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        // The user's alone until it replaces a file whose mode it then takes: a traffic history
        // is nobody else's business, whatever the umask.
        const int fd = ::openat(directoryFd, path.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Makes the rename itself durable; a failure here loses nothing that is not already safe.
// An O_PATH descriptor cannot be synced itself: the directory it holds is opened for it.
void SyncDirectory(int directoryFd, const std::string& directory) {
    if (directoryFd != AT_FDCWD) {
        if (::fsync(directoryFd) != 0 && errno == EBADF) {
            FileDescriptor dir(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.Valid()) {
                ::fsync(dir.Get());
            }
        }
        return;
    }
    FileDescriptor dir(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) {
        ::fsync(dir.Get());
    }
}

// Where a chain of symbolic links ends: the directory that holds the last name, open, so that
// the name is taken from it and from no path; that name; and the entry it named then, open as
// itself (O_PATH, never followed).
struct ChainEnd {
    FileDescriptor directory{-1};
    std::string name;
    FileDescriptor entry{-1};
};

// Puts the components of `path` on `pending` (a stack: the last is taken first), so that the
// first component of `path` is taken next. A path that ends in "/" names a directory: "."
// after its last component says so.
void PushComponents(std::vector<std::string>& pending, const std::string& path) {
    if (!path.empty() && path.back() == '/') {
        pending.emplace_back(".");
    }
    std::size_t end = path.size();
    while (end > 0) {
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start) {
            pending.push_back(path.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        end = slash;
    }
}

// Follows the chain of symbolic links that starts at `path` (from the directory open as
// `directoryFd`, or the working directory for AT_FDCWD) without the system following any:
// each component is opened from the directory before it with O_NOFOLLOW, and each link is read
// from the descriptor of that very link, so that what the walk ends at is what it opened,
// whatever names are re-pointed meanwhile. A relative target is taken from its link's own
// directory, an absolute one from "/". 0, or the errno that stopped the walk (ENOENT for a
// dangling link, ELOOP beyond 40 links, the kernel's own limit).
int FollowLinks(int directoryFd, const std::string& path, ChainEnd& end) {
    constexpr int kMaxLinks = 40;
    if (path.empty()) {
        return ENOENT;
    }
    FileDescriptor current(
        ::openat(directoryFd, path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.Valid()) {
        return errno;
    }
    std::vector<std::string> pending;
    PushComponents(pending, path);
    int links = 0;
    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        FileDescriptor next(
            ::openat(current.Get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!next.Valid() || ::fstat(next.Get(), &status) != 0) {
            return errno;
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinks) {
                return ELOOP;
            }
            std::string link(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(next.Get(), "", link.data(), link.size());
            if (length < 0) {
                return errno;
            }
            if (static_cast<std::size_t>(length) >= link.size()) {
                return ENAMETOOLONG;
            }
            if (length == 0) {
                return ENOENT; // what the system says of an empty link
            }
            link.resize(static_cast<std::size_t>(length));
            if (link.front() == '/') {
                current.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!current.Valid()) {
                    return errno;
                }
            }
            PushComponents(pending, link);
            continue;
        }
        if (pending.empty()) {
            end.directory.Reset(current.Release());
            end.name = component;
            end.entry.Reset(next.Release());
            return 0;
        }
        if (!S_ISDIR(status.st_mode)) {
            return ENOTDIR;
        }
        current.Reset(next.Release());
    }
    return ENOENT; // an empty path
}

} // namespace

std::string ProfileFileText(const Profile& profile) {
    return FileText(profile);
}

std::string ProfileFileText(const ProfileCopy& profile) {
    return FileText(profile);
}

bool WriteProfileFile(const Profile& profile, const std::string& directoryPrefix) {
    std::string reason;
    try {
        return WriteProfileFile(CopyOfProfile(profile), directoryPrefix,
                                ProfileFileName(profile.name), reason);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool WriteProfileFile(const ProfileCopy& profile, const std::string& directoryPrefix,
                      const std::string& fileName, std::string& reason) {
    int error = 0;
    return WriteProfileFile(profile, directoryPrefix, fileName, reason, error, nullptr);
}

bool WriteProfileFile(const ProfileCopy& profile, const std::string& directoryPrefix,
                      const std::string& fileName, std::string& reason, int& error,
                      const FileIdentity* readFile, FileIdentity* written) {
    return WriteProfileFileAt(profile, AT_FDCWD, directoryPrefix, fileName, reason, error, readFile,
                              written);
}

bool WriteProfileFileAt(const ProfileCopy& profile, int directoryFd,
                        const std::string& directoryPrefix, const std::string& fileName,
                        std::string& reason, int& error, const FileIdentity* readFile,
                        FileIdentity* written) {
    reason.clear();
    error = 0;
    // Records the errno of a failure beside its text.
    const auto fail = [&](int code, std::string text) {
        error = code;
        reason = std::move(text);
        return false;
    };
    // The same for the errno the last system call left.
    const auto failWithErrno = [&] {
        const int code = errno;
        return fail(code, ErrorText(code));
    };
    // A link that does not end at the file read as this profile's (or no longer does) is not
    // written through; a dangling one says nothing of where the profile belongs.
    const auto failNotReadFile = [&] {
        return fail(0, "it is a symbolic link, and not to a file Ratewick read as this "
                       "profile's");
    };
    if (!Profile::IsSaveableText(profile.name) || !Profile::IsSaveableText(profile.ip) ||
        !Profile::IsSaveableText(profile.network) ||
        std::any_of(profile.ipFilters.begin(), profile.ipFilters.end(),
                    [](const IpFilter& entry) { return !Profile::IsSaveableText(entry.text); })) {
        return fail(EILSEQ, "the profile name contains characters that cannot be saved");
    }
    // `target` is named from `at`: the profile's own file relative to the directory, or, when a
    // link stands in its place, the last name of the link's chain relative to the directory
    // that holds it.
    int at = directoryFd;
    std::string text;
    std::string target;
    try {
        text = ProfileFileText(profile);
        target = directoryFd == AT_FDCWD ? directoryPrefix + fileName : fileName;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM, ErrorText(ENOMEM));
    }
    // Through a link: the directory at the chain's end, open for the rest of the save, the file
    // that was checked there, and what it was.
    FileDescriptor linkDirectory{-1};
    FileIdentity linkedFile;
    struct stat linked {};
    struct stat own {};
    const bool throughLink =
        ::fstatat(at, target.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    if (throughLink) {
        ChainEnd end;
        int walked = 0;
        try {
            walked = FollowLinks(at, target, end);
        } catch (const std::bad_alloc&) {
            walked = ENOMEM;
        }
        if (walked == ELOOP || walked == ENOMEM) {
            return fail(walked, ErrorText(walked));
        }
        // The file checked is the entry the walk opened (never followed again), and it is the
        // very file the load read: device and inode (and birth time), not a name.
        if (readFile == nullptr || walked != 0 || ::fstat(end.entry.Get(), &linked) != 0 ||
            !S_ISREG(linked.st_mode) ||
            !IdentityOf(end.entry.Get(), "", AT_EMPTY_PATH, linkedFile) ||
            !SameFile(linkedFile, *readFile)) {
            return failNotReadFile();
        }
        linkDirectory.Reset(end.directory.Release());
        at = linkDirectory.Get();
        target = std::move(end.name);
    }
    // A file the reader would refuse is never written: the previous one, which was read, stays.
    // (Only a file made by hand gets here: a century of daily totals is under 4 MB, but a
    // compact file just under the limit grows in the written layout.)
    if (text.size() > kMaxProfileFileBytes) {
        return fail(EFBIG, "the file would be larger than " +
                               std::to_string(kMaxProfileFileBytes / (1024 * 1024)) +
                               " MB, which Ratewick does not read");
    }
    // What the user set on the file that is replaced: kept on the new one.
    struct stat previous {};
    const bool replacing =
        throughLink || ::fstatat(at, target.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0;
    if (!replacing && errno != ENOENT) {
        return failWithErrno();
    }
    if (throughLink) {
        previous = linked;
    }
    if (replacing) {
        if (!S_ISREG(previous.st_mode)) {
            return fail(ENOTSUP, "it is not a regular file");
        }
        // A read-only file stays read-only, for root as well: the user made it so. A file on a
        // read-only file system says so (EROFS), not that permission was denied.
        if ((previous.st_mode & 0222) == 0) {
            return fail(EACCES, ErrorText(EACCES));
        }
        if (::faccessat(at, target.c_str(), W_OK, 0) != 0) {
            const int refused = errno;
            return fail(refused, ErrorText(refused));
        }
    }
    const std::string directory = DirectoryOf(target);
    std::string temporaryPath;
    FileDescriptor file(CreateTemporary(at, directory, temporaryPath));
    if (!file.Valid()) {
        return failWithErrno();
    }
    TemporaryFile temporary(at, temporaryPath);
    if (!replacing) {
        // A new file carries the user's own group, not the one the program may run with.
        const gid_t group = PrimaryGroup();
        // Best effort: a group the user is not in (a broken password entry) leaves the new
        // file with the running group, still readable by the user alone (0600).
        if (group != static_cast<gid_t>(-1) && group != ::getegid() &&
            ::fchown(file.Get(), static_cast<uid_t>(-1), group) != 0) {
            errno = 0;
        }
    }
    if (replacing) {
        // The owner first: changing it may clear set-id bits, which the mode then restores.
        // Only root (or the owner keeping their own ids) may do it; otherwise the new file is
        // the writer's, as any editor's save would leave it.
        if ((previous.st_uid != ::geteuid() || previous.st_gid != ::getegid()) &&
            ::fchown(file.Get(), previous.st_uid, previous.st_gid) != 0) {
            errno = 0; // not permitted: the new file stays the writer's
        }
        if (::fchmod(file.Get(), previous.st_mode & 07777) != 0) {
            return failWithErrno();
        }
    }
    // The file that is about to take the target's place (all zero, matching no file, should the
    // system not tell).
    FileIdentity fresh;
    if (!IdentityOf(file.Get(), "", AT_EMPTY_PATH, fresh)) {
        fresh = FileIdentity{};
    }
    if (!file.WriteAll(text) || ::fsync(file.Get()) != 0 || !file.Close()) {
        return failWithErrno();
    }
    // The last look before the rename, from the directory that was opened and checked and
    // without following a link: the name there still holds the file that was checked. The
    // rename then replaces that entry of that directory; it never follows a link.
    if (throughLink) {
        FileIdentity still;
        if (!IdentityOf(at, target.c_str(), AT_SYMLINK_NOFOLLOW, still) ||
            !SameFile(still, linkedFile)) {
            return failNotReadFile();
        }
    }
    if (::renameat(at, temporary.Path().c_str(), at, target.c_str()) != 0) {
        return failWithErrno();
    }
    temporary.Commit();
    SyncDirectory(at, directory);
    if (written != nullptr) {
        *written = fresh;
    }
    return true;
}
