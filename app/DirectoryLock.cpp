#include "app/DirectoryLock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/StableHash.h"

namespace {

// The absolute path without trailing separators, so that "profiles/" and "profiles" agree.
std::string AbsolutePath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) != nullptr) {
            absolute = std::string(buffer) + "/" + path;
        }
    }
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    return absolute;
}

// Takes an exclusive, non-blocking flock on `fd`; on success the descriptor is kept.
DirectoryLock::Result Flock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EWOULDBLOCK ? DirectoryLock::Result::HeldElsewhere
                                    : DirectoryLock::Result::Unavailable;
    }
    return DirectoryLock::Result::Taken;
}

} // namespace

DirectoryLock::DirectoryLock(std::string directoryPath) : directory(std::move(directoryPath)) {}

DirectoryLock::~DirectoryLock() {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool DirectoryLock::IsPrivateDirectory(const std::string& path, bool followLink) {
    struct stat status {};
    const int got = followLink ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    return got == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

std::string DirectoryLock::RuntimeDirectory() {
    // The runtime directory is the user's own by the XDG rules, but the variable can point
    // anywhere (a shared 1777 folder, another user's): there anyone could take the lock first
    // or stand in for the socket, so it is used only when it is the user's alone.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && IsPrivateDirectory(runtime, true)) {
        return runtime;
    }
    // Otherwise a folder of the user's own in the temporary directory, made 0700 and taken
    // only if it still is the user's alone and no link (another user may have made it first).
    const std::string own = "/tmp/ratewick-" + std::to_string(::geteuid());
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return IsPrivateDirectory(own, false) ? own : std::string();
}

std::string DirectoryLock::Key() const {
    char text[64];
    struct stat status {};
    if (::stat(directory.empty() ? "." : directory.c_str(), &status) == 0) {
        std::snprintf(text, sizeof text, "%" PRIx64 "-%" PRIx64,
                      static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino));
    } else {
        std::snprintf(text, sizeof text, "p%016" PRIx64, Fnv1a64(AbsolutePath(directory)));
    }
    return text;
}

DirectoryLock::Result DirectoryLock::TryLock() {
    if (fd >= 0) {
        return Result::Taken;
    }
    const std::string runtime = RuntimeDirectory();
    int candidate = -1;
    if (!runtime.empty()) {
        const std::string path = runtime + "/ratewick-" + Key() + ".lock";
        candidate = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } else {
        candidate =
            ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (candidate < 0) {
        return Result::Unavailable;
    }
    const Result result = Flock(candidate);
    if (result == Result::Taken) {
        fd = candidate;
    } else {
        ::close(candidate);
    }
    return result;
}
