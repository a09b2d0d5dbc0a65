/*
 * Puts new content in place so that whoever opens the path finds the old file or the new one
 * whole. The text goes to a temporary file, whose fsync and close must both succeed before the
 * rename, and the folder is synced last. A failure after the temporary file exists removes it
 * again.
 */
#include "storage/FileReplace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "storage/FileDescriptor.h"

namespace {

std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

bool ReplaceFile(const std::string& path, const std::string& text, std::string& reason) {
    const std::size_t slash = path.rfind('/');
    // "a.xml" gives "."; "/a.xml" gives an empty string, opened below as "/".
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    // In the same folder, because rename cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.Get() < 0) {
        reason = ErrorText("Cannot create a file beside", path);
        return false;
    }
    const bool written = file.WriteAll(text) && ::fsync(file.Get()) == 0;
    if (!written || !file.Close()) {
        // Built before unlink, which may change errno.
        reason = ErrorText("Cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        reason = ErrorText("Cannot replace", path);
        ::unlink(temporary.c_str());
        return false;
    }
    // Makes the rename itself durable; the new content is already complete on disk.
    FileDescriptor folder(
        ::open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) {
        ::fsync(folder.Get());
    }
    return true;
}
