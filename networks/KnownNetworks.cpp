/*
 * Maps network ids to display names and keeps them in a text file. NameFor gives an unknown id the
 * next "Network N" name, Rename replaces a name, and Load and Save carry the entries and the last
 * number from run to run. Changes stay in memory until the caller calls Save. Load replaces
 * everything in memory, so it belongs before the first NameFor.
 */
#include "networks/KnownNetworks.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/FileDescriptor.h"
#include "storage/FileReplace.h"

namespace {

// One network a line: its id and its name, separated by a tab. Ids always hold a '/', so the
// line "numbered<TAB>N" (the last number given) cannot be taken for one. Lines starting with
// '#' and lines that do not read are skipped.
constexpr const char* kHeader = "# Ratewick networks: id\tname\n";
// Load compares this word with the part before the tab, so changing it would lose the count in
// files already written.
constexpr std::string_view kNumbered = "numbered";
// Far more than any real list; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// Reads errno, so it has to be called before anything else can overwrite it.
std::string ErrorText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A tab or a line break inside a field would shift the fields or split the line when the file is
// read back.
bool Fits(std::string_view text) {
    return !text.empty() && text.find_first_of("\t\n\r") == std::string_view::npos;
}

// Makes every missing folder of `directory` (0700).
bool MakeDirectories(const std::string& directory, std::string& reason) {
    // Each round takes a longer prefix: "/a/b" gives "/a" and then "/a/b". The search starts at 1
    // so that a leading slash does not yield an empty first part.
    for (std::size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
        const std::string part = directory.substr(0, slash);
        // A folder that already exists is fine, whoever made it; its mode is left alone.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = ErrorText("Cannot make the folder", part);
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

} // namespace

// Looks a name up and also adds the entry when the id is new, so a mere query can change what Save
// writes. The reference points into `entries`: copy the name if it must outlive a Forget or a
// Load.
const std::string& KnownNetworks::NameFor(const std::string& id) {
    const auto known = std::find_if(entries.begin(), entries.end(),
                                    [&id](const Entry& entry) { return entry.id == id; });
    if (known != entries.end()) {
        return known->name;
    }
    // The number only goes up, and Forget does not lower it: after "Network 3" is forgotten, the
    // next new network is "Network 4".
    ++lastNumber;
    entries.push_back({id, "Network " + std::to_string(lastNumber)});
    return entries.back().name;
}

// Adds nothing, unlike NameFor; null means the id is not known. The pointer leads into `entries`,
// so it should not be kept across changes to the list.
const KnownNetworks::Entry* KnownNetworks::Find(const std::string& id) const {
    const auto known = std::find_if(entries.begin(), entries.end(),
                                    [&id](const Entry& entry) { return entry.id == id; });
    return known == entries.end() ? nullptr : &*known;
}

bool KnownNetworks::Rename(const std::string& id, const std::string& name) {
    const auto known = std::find_if(entries.begin(), entries.end(),
                                    [&id](const Entry& entry) { return entry.id == id; });
    // Refuses a name that is empty or that the file format could not hold, and leaves the old one
    // in place.
    if (known == entries.end() || !Fits(name)) {
        return false;
    }
    known->name = name;
    return true;
}

void KnownNetworks::Forget(const std::string& id) {
    std::erase_if(entries, [&id](const Entry& entry) { return entry.id == id; });
}

std::string KnownNetworks::DefaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative path is ignored, as the XDG base directory specification demands, and HOME is
    // tried next.
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/ratewick/networks";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/ratewick/networks";
    }
    // An empty path stands for "nowhere to store"; Save turns it into an error with a reason.
    return {};
}

bool KnownNetworks::Load(const std::string& path, std::string& reason) {
    // Cleared before the file is opened, so a failed Load leaves an empty list and not the entries
    // from before.
    entries.clear();
    lastNumber = 0;
    // O_NONBLOCK: a FIFO in its place must not hang the program.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.Valid()) {
        // No file yet is the normal state of a first run, so it counts as an empty list and not as
        // a failure.
        if (errno == ENOENT) {
            return true;
        }
        reason = ErrorText("Cannot open", path);
        return false;
    }
    struct stat info {};
    // Checks the open descriptor and not the path, so the file tested is the one that is read.
    // Folders, devices and FIFOs end here.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = path + " is not a networks file.";
        return false;
    }
    std::string text;
    if (!file.ReadAll(text, kMaxFileBytes)) {
        reason =
            errno == EFBIG ? path + " is not a networks file." : ErrorText("Cannot read", path);
        return false;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // The last line may lack its newline; then everything left is removed and the loop ends.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::size_t tab = line.find('\t');
        if (line.empty() || line.front() == '#' || tab == std::string_view::npos) {
            continue;
        }
        const std::string_view first = line.substr(0, tab);
        const std::string_view second = line.substr(tab + 1);
        if (first == kNumbered) {
            unsigned number = 0;
            const auto [stop, error] =
                std::from_chars(second.data(), second.data() + second.size(), number);
            // The whole field must be a number that fits: "12x" or one too large for unsigned is
            // ignored. With several such lines the highest counts.
            if (error == std::errc{} && stop == second.data() + second.size()) {
                lastNumber = std::max(lastNumber, number);
            }
            continue;
        }
        // The first line for an id wins and later ones are dropped. A name holding a second tab or
        // a carriage return fails Fits, so its line is skipped.
        if (first.find('/') == std::string_view::npos || !Fits(second) ||
            Find(std::string(first)) != nullptr) {
            continue;
        }
        entries.push_back({std::string(first), std::string(second)});
    }
    // A file cut before its count still never gives a listed name twice.
    for (const Entry& entry : entries) {
        unsigned number = 0;
        const std::string_view name = entry.name;
        // The 8 below is the length of "Network ". If the count line is missing and "Network 4" is
        // listed, lastNumber becomes 4 and the next new name is "Network 5". A name such as
        // "Network 4b" does not count.
        if (name.starts_with("Network ")) {
            const auto [stop, error] =
                std::from_chars(name.data() + 8, name.data() + name.size(), number);
            if (error == std::errc{} && stop == name.data() + name.size()) {
                lastNumber = std::max(lastNumber, number);
            }
        }
    }
    return true;
}

bool KnownNetworks::Save(const std::string& path, std::string& reason) const {
    if (path.empty()) {
        reason = "No folder for the networks file (neither XDG_STATE_HOME nor HOME is set).";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    // A bare file name, or a file directly under the root, has no folder to make.
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory, reason)) {
        return false;
    }
    std::string text = kHeader;
    // Written before the entries, so a file cut short is more likely to lose entries than the
    // count.
    text += std::string(kNumbered) + '\t' + std::to_string(lastNumber) + '\n';
    for (const Entry& entry : entries) {
        // An id that would break the line format is left out and lasts only for this run. Names
        // need no test: Rename and Load admit only those that fit, and NameFor builds its own.
        if (Fits(entry.id)) {
            text += entry.id + '\t' + entry.name + '\n';
        }
    }
    return ReplaceFile(path, text, reason);
}
