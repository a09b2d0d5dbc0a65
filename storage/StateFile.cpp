/*
 * Locates, reads and replaces small text files, and encodes the fields kept in them. PathOf builds
 * a path without touching the disk; Read and Write take any path and pass the text through
 * unchanged, so escaping is left to the caller, field by field. No state is kept between calls,
 * and file failures come back as false with a sentence in `reason`.
 */
#include "storage/StateFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/FileDescriptor.h"
#include "storage/FileReplace.h"

namespace {

// Far more than any real state; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 4u << 20;

// Reads errno, so call it directly after the failing call.
std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Makes every missing folder of `directory`, mode 0700.
bool MakeDirectories(const std::string& directory, std::string& reason) {
    // Goes from the outermost folder inwards: "/a/b" tries "/a", then "/a/b". The search starts
    // one past the last slash, which skips a leading "/"; the final round finds no slash and takes
    // the whole string.
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = directory.find('/', at + 1);
        const std::string part = directory.substr(0, at);
        if (part.empty()) {
            continue;
        }
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = ErrorText("Cannot create the folder", part);
            return false;
        }
    }
    return true;
}

} // namespace

namespace StateFile {

std::string PathOf(const std::string& name) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value is ignored and HOME is used instead.
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/ratewick/" + name;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/ratewick/" + name;
    }
    return {};
}

std::string Escape(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up pass unescaped and the shift gives an index
        // within kHex. A tab (0x09) becomes "%09", and '%' itself "%25".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '%' || c == '#') {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

bool Unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present: "%4" fails here, while "%41" gives 'A'. On failure `out`
        // keeps what was decoded so far.
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool Read(const std::string& path, const char* what, std::string& text, std::string& reason) {
    text.clear();
    // O_NONBLOCK: a FIFO in its place must not hang the program.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.Get() < 0) {
        if (errno == ENOENT) {
            return true;
        }
        reason = ErrorText("Cannot open", path);
        return false;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        reason = ErrorText("Cannot read", path);
        return false;
    }
    // Checked on the open descriptor, so it describes the very file that is read next.
    if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
        reason = path + " is not " + what + ".";
        return false;
    }
    // The limit is passed again because the file can grow after fstat.
    if (!file.ReadAll(text, kMaxFileBytes)) {
        reason = errno == EFBIG ? path + " is not " + what + "." : ErrorText("Cannot read", path);
        // Leaves no partial text behind on failure.
        text.clear();
        return false;
    }
    return true;
}

bool Write(const std::string& path, const std::string& text, std::string& reason) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    // A bare name or a file directly under "/" has no folder to make.
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory, reason)) {
        return false;
    }
    return ReplaceFile(path, text, reason);
}

} // namespace StateFile
