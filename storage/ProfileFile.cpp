#include "ProfileFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <locale.h>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "DecimalText.h"
#include "StableHash.h"

namespace {

// ---- Names ------------------------------------------------------------------------------

// NAME_MAX of the file systems the profiles directory lives on (ext4, btrfs, xfs, tmpfs).
constexpr std::size_t kMaxFileName = 255;
constexpr std::string_view kExtension = ".xml";
// Escaped stems longer than this are cut and followed by "~" and 16 hex digits of the hash.
constexpr std::size_t kShortenedStem = 200;

// "%" + the name with "%", "/", "~" and NUL percent-escaped.
std::string EscapedStem(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string stem = "%";
    for (const char c : name) {
        if (c == '%' || c == '/' || c == '~' || c == '\0') {
            const auto byte = static_cast<unsigned char>(c);
            stem += '%';
            stem += kHex[byte >> 4];
            stem += kHex[byte & 0xF];
        } else {
            stem += c;
        }
    }
    return stem;
}

// "~" and 16 hex digits of the name's hash.
void AppendHash(std::string& stem, const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    stem += '~';
    const std::uint64_t hash = Fnv1a64(name);
    for (int shift = 60; shift >= 0; shift -= 4) {
        stem += kHex[(hash >> shift) & 0xF];
    }
}

bool IsPlainFileName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           (name.empty() || name[0] != '%') && name.size() + kExtension.size() <= kMaxFileName;
}

// ---- Numbers ----------------------------------------------------------------------------

// strtod-style decimal number: leading blanks, optional sign, digits with an optional point
// and fraction (at least one digit), an optional exponent (e or E, optional sign, digits) up
// to the first other character; 0 when there is no number. Unlike strtod it takes neither
// "inf", "nan" nor hexadecimal, and it ignores the process locale (a GUI process runs under
// the user's locale, whose decimal point may be a comma).
double ReadCount(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && DecimalText::IsBlank(text[i])) {
        ++i;
    }
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    for (; i < text.size() && DecimalText::IsDigit(text[i]); ++i) {
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && DecimalText::IsDigit(text[i]); ++i) {
            ++digits;
        }
    }
    if (digits == 0) {
        return 0.0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < text.size() && DecimalText::IsDigit(text[j])) {
            while (j < text.size() && DecimalText::IsDigit(text[j])) {
                ++j;
            }
            i = j;
        }
    }
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const std::string number(text.substr(start, i - start));
    if (cLocale == static_cast<locale_t>(0)) {
        return std::strtod(number.c_str(), nullptr);
    }
    return strtod_l(number.c_str(), nullptr, cLocale);
}

// Six significant digits, "%g" style, with an exponent of at least three digits; independent
// of the process locale.
std::string FormatCount(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    std::string text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    if (e != std::string::npos && e + 2 <= text.size()) {
        const std::size_t exponentDigits = text.size() - (e + 2);
        if (exponentDigits < 3) {
            text.insert(e + 2, 3 - exponentDigits, '0');
        }
    }
    return text;
}

// ---- Writing ----------------------------------------------------------------------------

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

// A count that gets a day line: greater than zero, finite and normal. Six significant digits of
// such a count read back to a double that gives the same six digits again, so a count that
// is written reads back to one value for good. Infinity (once written "inf", read back as 0)
// and subnormal values (too few bits for six digits; far below one byte) get no line.
bool IsWritableCount(double count) {
    return count > 0.0 && std::isnormal(count);
}

// Profile and ProfileCopy hold the saved fields under the same names.
template <typename Source> std::string FileText(const Source& profile) {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<Profiles>\r\n\t<Profile>\r\n";
    AppendElement(out, "name", profile.name);
    AppendElement(out, "ip", profile.ip);
    for (const IpFilter& entry : profile.ipFilters) {
        AppendElement(out, "ipFilter", entry.text);
    }
    for (const PortFilter& entry : profile.portFilters) {
        AppendElement(out, "portFilter", std::to_string(entry.port));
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

// Owns one POSIX descriptor.
class FileDescriptor final {
  public:
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    // Closes now; false when the close reported an error (data may not have reached the disk).
    bool Close() {
        const int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

  private:
    int fd = -1;
};

// Removes a temporary file unless it was renamed into place.
class TemporaryFile final {
  public:
    explicit TemporaryFile(std::string filePath) : path(std::move(filePath)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!committed) {
            ::unlink(path.c_str());
        }
    }

    const std::string& Path() const { return path; }
    void Commit() { committed = true; }

  private:
    std::string path;
    bool committed = false;
};

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Directory part of a prefix, with its trailing "/"; empty for the current directory.
std::string DirectoryOf(const std::string& prefix) {
    const std::size_t slash = prefix.rfind('/');
    return slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
}

// Opens a new file that no one else holds, beside the target. The name never ends in ".xml",
// so a temporary file left by a crash is never listed as a profile.
int CreateTemporary(const std::string& directory, std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = directory + ".ratewick-save-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter.fetch_add(1)) + ".tmp";
        // 0666 as a plain create would: the user's umask decides.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Makes the rename itself durable; a failure here loses nothing that is not already safe.
void SyncDirectory(const std::string& directory) {
    FileDescriptor dir(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) {
        ::fsync(dir.Get());
    }
}

std::string ErrorText(int error) {
    return SystemErrorText(error);
}

// The file that writing `path` must replace: `path` itself, or, when it is a symbolic link, the
// file at the end of its chain of links (relative links taken from the link's own directory),
// so that the link stays a link. Empty when the chain is too long (or loops).
std::string FinalTarget(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return current;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t length = ::readlink(current.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<std::size_t>(length) >= link.size()) {
            return current;
        }
        link.resize(static_cast<std::size_t>(length));
        current = link.front() == '/' ? link : DirectoryOf(current) + link;
    }
    return {};
}

// ---- Reading ----------------------------------------------------------------------------

// Reads a whole regular file of at most kMaxProfileFileBytes. False, with `reason` set for the
// user, otherwise; an oversized file is refused from its size alone, without reading it.
bool ReadRegularFile(const std::string& path, std::string& bytes, std::string& reason) {
    if (path.find('\0') != std::string::npos) {
        reason = ErrorText(EINVAL);
        return false;
    }
    // O_NONBLOCK: a FIFO put in the directory must not hang the open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.Valid()) {
        reason = ErrorText(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        reason = ErrorText(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = "it is not a regular file";
        return false;
    }
    const std::string tooLarge =
        "it is larger than " + std::to_string(kMaxProfileFileBytes / (1024 * 1024)) + " MB";
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxProfileFileBytes) {
        reason = tooLarge;
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            reason = ErrorText(errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        // A file that grows while it is read is held to the same limit.
        if (bytes.size() + static_cast<std::size_t>(got) > kMaxProfileFileBytes) {
            reason = tooLarge;
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// UTF-16 from the library to UTF-8 program text. The library's own transcode goes through the
// locale's code page and would mangle names outside ASCII under the C locale. The parser
// never hands out unpaired surrogates (they are not XML characters); one would become U+FFFD.
void AppendUtf8(std::string& out, const XMLCh* text) {
    if (text == nullptr) {
        return;
    }
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// The node's text content (every descendant text and CDATA section in document order; for an
// attribute, its value), walked without recursion: a hostile file may nest elements a million
// deep. The walk never asks a node for its parent, which costs the library a dynamic_cast per
// call; instead it keeps the next sibling of every level it descends from, so the stack only
// grows where an element or entity reference has both children and later siblings.
std::string TextContent(const xercesc::DOMNode& parent) {
    using xercesc::DOMNode;
    std::string out;
    std::vector<const DOMNode*> resume;
    const DOMNode* node = parent.getFirstChild();
    while (node != nullptr || !resume.empty()) {
        if (node == nullptr) {
            node = resume.back();
            resume.pop_back();
        }
        const auto type = node->getNodeType();
        if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
            AppendUtf8(out, node->getNodeValue());
        }
        const DOMNode* next = node->getNextSibling();
        const DOMNode* firstChild =
            type == DOMNode::ELEMENT_NODE || type == DOMNode::ENTITY_REFERENCE_NODE
                ? node->getFirstChild()
                : nullptr;
        if (firstChild != nullptr) {
            if (next != nullptr) {
                resume.push_back(next);
            }
            next = firstChild;
        }
        node = next;
    }
    return out;
}

const xercesc::DOMNode* LastElementChild(const xercesc::DOMNode& node) {
    const xercesc::DOMNode* child = node.getLastChild();
    while (child != nullptr && child->getNodeType() != xercesc::DOMNode::ELEMENT_NODE) {
        child = child->getPreviousSibling();
    }
    return child;
}

// The elements a stopped parse left open: the document element and, `count` deep, each time
// its last element child (every element opened later lies inside the open one).
std::vector<const xercesc::DOMNode*> UnclosedElements(const xercesc::DOMDocument& document,
                                                      std::size_t count) {
    std::vector<const xercesc::DOMNode*> open;
    const xercesc::DOMNode* node = document.getDocumentElement();
    for (std::size_t i = 0; i < count && node != nullptr; ++i) {
        open.push_back(node);
        node = LastElementChild(*node);
    }
    return open;
}

// Years a day element may name. The clock never gives others, and the bound keeps a hostile
// file from making hundreds of thousands of years (each 6 kB of cells) out of 8 MB.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

// The position in `years` of each year, so that a file with many years is read in
// O(n log n), not O(n^2).
using YearIndex = std::unordered_map<std::int32_t, std::size_t>;

// Sets one day count. Nothing is touched unless y, m and d are all present, y is a year the
// clock can give, m and d lie inside the year's 12 x 31 cells, and the count is zero or one
// the writer writes (an overflowing "1e999" would be written back as "inf" and read as 0).
void ReadDayElement(std::deque<YearHistory>& years, YearIndex& index,
                    const xercesc::DOMNode& element, bool isDown) {
    const xercesc::DOMNamedNodeMap* attributes = element.getAttributes();
    if (attributes == nullptr) {
        return;
    }
    const xercesc::DOMNode* yearNode = attributes->getNamedItem(u"y");
    const xercesc::DOMNode* monthNode = attributes->getNamedItem(u"m");
    const xercesc::DOMNode* dayNode = attributes->getNamedItem(u"d");
    if (yearNode == nullptr || monthNode == nullptr || dayNode == nullptr) {
        return;
    }
    const int year = DecimalText::ReadInteger(TextContent(*yearNode));
    const int month = DecimalText::ReadInteger(TextContent(*monthNode));
    const int day = DecimalText::ReadInteger(TextContent(*dayNode));
    if (year < kFirstYear || year > kLastYear || month < 0 || month >= YearHistory::kMonths ||
        day < 0 || day >= YearHistory::kDays) {
        return;
    }
    const double count = ReadCount(TextContent(element));
    if (count != 0.0 && !IsWritableCount(count)) {
        return;
    }
    const auto [it, added] = index.try_emplace(year, years.size());
    if (added) {
        years.emplace_back().year = year;
    }
    YearHistory::Cell& cell = years[it->second].cells[month][day];
    (isDown ? cell.down : cell.up) = count;
}

// Reads one "Profile" element into `profile`; true when it held a complete "name" element
// whose text was taken. A name or address that could not be saved again (an XML 1.1 file may
// hold control characters as character references; the writer's XML 1.0 cannot) is not taken:
// the field keeps what it held, as when the parse stops inside it, and a name left out this way
// sets `refusedName`. Everything else in the element is still read.
bool ReadProfileElement(Profile& profile, const xercesc::DOMNode& element,
                        const std::vector<const xercesc::DOMNode*>& unclosed, bool& refusedName) {
    using xercesc::XMLString;
    // Years are gathered where adding one never moves the others (each is 6 kB of cells: a
    // growing vector would copy them all again and again on a file with thousands of years),
    // then copied once into the profile.
    std::deque<YearHistory> years;
    YearIndex index;
    bool named = false;
    // Sibling walk rather than the child list's item(i), which restarts from the first child.
    for (const xercesc::DOMNode* child = element.getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
        if (child->getNodeType() != xercesc::DOMNode::ELEMENT_NODE ||
            std::find(unclosed.begin(), unclosed.end(), child) != unclosed.end()) {
            continue;
        }
        const XMLCh* tag = child->getNodeName();
        if (XMLString::equals(tag, u"name")) {
            std::string text = TextContent(*child);
            if (Profile::IsSaveableText(text)) {
                profile.name = std::move(text);
                named = true;
            } else {
                refusedName = true;
            }
        } else if (XMLString::equals(tag, u"ip")) {
            std::string text = TextContent(*child);
            if (Profile::IsSaveableText(text)) {
                profile.ip = std::move(text);
            }
        } else if (XMLString::equals(tag, u"ipFilter")) {
            profile.AddIpFilter(TextContent(*child), true);
        } else if (XMLString::equals(tag, u"portFilter")) {
            profile.AddPortFilter(true, DecimalText::ReadInteger(TextContent(*child)));
        } else if (XMLString::equals(tag, u"down")) {
            ReadDayElement(years, index, *child, true);
        } else if (XMLString::equals(tag, u"up")) {
            ReadDayElement(years, index, *child, false);
        }
    }
    profile.years.assign(years.begin(), years.end());
    return named;
}

// True when some "Profile" element held a complete "name" element that was taken;
// `refusedName` is set when some name was left out because it could not be saved.
bool ReadDocument(Profile& profile, const xercesc::DOMDocument& document, std::size_t unclosed,
                  bool& refusedName) {
    const std::vector<const xercesc::DOMNode*> open = UnclosedElements(document, unclosed);
    const xercesc::DOMNodeList* elements = document.getElementsByTagName(u"Profile");
    if (elements == nullptr) {
        return false;
    }
    bool named = false;
    const XMLSize_t count = elements->getLength();
    for (XMLSize_t i = 0; i < count; ++i) {
        if (const xercesc::DOMNode* element = elements->item(i)) {
            named = ReadProfileElement(profile, *element, open, refusedName) || named;
        }
    }
    return named;
}

struct DocumentRelease {
    void operator()(xercesc::DOMDocument* document) const { document->release(); }
};
using DocumentPtr = std::unique_ptr<xercesc::DOMDocument, DocumentRelease>;

} // namespace

std::string SystemErrorText(int error) {
    char buffer[256] = {};
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

std::string ProfileFileName(const std::string& name) {
    if (IsPlainFileName(name)) {
        return name + std::string(kExtension);
    }
    std::string stem = EscapedStem(name);
    if (stem.size() + kExtension.size() > kMaxFileName) {
        // No "~" is left unescaped in the stem, so a shortened stem never equals an escaped one.
        stem.resize(kShortenedStem);
        AppendHash(stem, name);
    }
    return stem + std::string(kExtension);
}

std::string StandInFileName(const std::string& name, unsigned index) {
    std::string stem = EscapedStem(name);
    const std::string suffix = "~" + std::to_string(index);
    if (stem.size() + suffix.size() + kExtension.size() > kMaxFileName) {
        stem.resize(kShortenedStem);
        AppendHash(stem, name);
    }
    // A mapped name's stem holds no "~", or one followed by exactly 16 hex digits and nothing
    // else; a stand-in ends in "~" and a decimal index, so the two never meet.
    return stem + suffix + std::string(kExtension);
}

std::string ProfileFileText(const Profile& profile) {
    return FileText(profile);
}

std::string ProfileFileText(const ProfileCopy& profile) {
    return FileText(profile);
}

ProfileCopy CopyOfProfile(const Profile& profile) {
    ProfileCopy copy;
    copy.name = profile.name;
    copy.ip = profile.ip;
    copy.ipFilters = profile.ipFilters;
    copy.portFilters = profile.portFilters;
    copy.years = profile.years;
    return copy;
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
    reason.clear();
    if (!Profile::IsSaveableText(profile.name) || !Profile::IsSaveableText(profile.ip) ||
        std::any_of(profile.ipFilters.begin(), profile.ipFilters.end(),
                    [](const IpFilter& entry) { return !Profile::IsSaveableText(entry.text); })) {
        reason = "the profile name contains characters that cannot be saved";
        return false;
    }
    std::string text;
    std::string target;
    try {
        text = ProfileFileText(profile);
        target = FinalTarget(directoryPrefix + fileName);
    } catch (const std::bad_alloc&) {
        reason = ErrorText(ENOMEM);
        return false;
    }
    if (target.empty()) {
        reason = ErrorText(ELOOP);
        return false;
    }
    // A file the reader would refuse is never written: the previous one, which was read, stays.
    // (Only a file made by hand gets here: a century of daily totals is under 4 MB, but a
    // compact file just under the limit grows in the written layout.)
    if (text.size() > kMaxProfileFileBytes) {
        reason = "the file would be larger than " +
                 std::to_string(kMaxProfileFileBytes / (1024 * 1024)) +
                 " MB, which Ratewick does not read";
        return false;
    }
    // What the user set on the file that is replaced: kept on the new one.
    struct stat previous {};
    const bool replacing = ::lstat(target.c_str(), &previous) == 0;
    if (!replacing && errno != ENOENT) {
        reason = ErrorText(errno);
        return false;
    }
    if (replacing) {
        if (!S_ISREG(previous.st_mode)) {
            reason = "it is not a regular file";
            return false;
        }
        // A read-only file stays read-only, for root as well: the user made it so.
        if ((previous.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) {
            reason = ErrorText(EACCES);
            return false;
        }
    }
    const std::string directory = DirectoryOf(target);
    std::string temporaryPath;
    FileDescriptor file(CreateTemporary(directory, temporaryPath));
    if (!file.Valid()) {
        reason = ErrorText(errno);
        return false;
    }
    TemporaryFile temporary(temporaryPath);
    if (replacing) {
        // The owner first: changing it may clear set-id bits, which the mode then restores.
        // Only root (or the owner keeping their own ids) may do it; otherwise the new file is
        // the writer's, as any editor's save would leave it.
        if (previous.st_uid != ::geteuid() || previous.st_gid != ::getegid()) {
            (void)::fchown(file.Get(), previous.st_uid, previous.st_gid);
        }
        if (::fchmod(file.Get(), previous.st_mode & 07777) != 0) {
            reason = ErrorText(errno);
            return false;
        }
    }
    if (!WriteAll(file.Get(), text) || ::fsync(file.Get()) != 0 || !file.Close()) {
        reason = ErrorText(errno);
        return false;
    }
    if (::rename(temporary.Path().c_str(), target.c_str()) != 0) {
        reason = ErrorText(errno);
        return false;
    }
    temporary.Commit();
    SyncDirectory(directory);
    return true;
}

bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId) {
    ProfileReadResult ignored;
    return ReadProfileData(profile, data, systemId, ignored);
}

bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId,
                     ProfileReadResult& result) {
    result = ProfileReadResult{};
    result.problem = "it is not a profile file that Ratewick can read";
    xercesc::XercesDOMParser* parser = profile.reader.Parser();
    if (parser == nullptr) {
        result.problem = "the XML library could not be started";
        return false;
    }
    bool gotDocument = false;
    bool named = false;
    bool refusedName = false;
    try {
        static const XMLByte kNothing[1] = {0};
        const auto* bytes = data.empty() ? kNothing : reinterpret_cast<const XMLByte*>(data.data());
        xercesc::MemBufInputSource source(bytes, data.size(), systemId.c_str(), false);
        // Parsing reports nothing: without an error handler the parser stops at the first
        // fatal error and keeps the document built up to there.
        try {
            parser->parse(source);
        } catch (const xercesc::XMLException&) {
        } catch (const xercesc::SAXException&) {
        } catch (const xercesc::DOMException&) {
        }
        DocumentPtr document(parser->adoptDocument());
        if (document != nullptr) {
            gotDocument = true;
            named =
                ReadDocument(profile, *document, profile.reader.UnclosedElements(), refusedName);
        }
    } catch (const xercesc::XMLException&) {
    } catch (const xercesc::DOMException&) {
    } catch (const xercesc::OutOfMemoryException&) {
    } catch (const std::bad_alloc&) {
    }
    if (named && profile.reader.RefusedEntities() > 0) {
        // Part of the file's content lies in another file, which is never read.
        named = false;
        result.problem = "it refers to another file, which Ratewick does not read";
    } else if (refusedName) {
        // The name the file holds is not the profile's name in memory, so the file is left as
        // it is, like a file whose parse stopped inside its name.
        named = false;
        result.problem = "its profile name contains characters that cannot be saved";
    }
    result.read = named;
    if (named) {
        result.problem.clear();
    }
    // No parser is used after its profile has been read.
    profile.reader.ReleaseParser();
    return gotDocument;
}

bool ReadProfileFile(Profile& profile, const std::string& path) {
    ProfileReadResult ignored;
    return ReadProfileFile(profile, path, ignored);
}

bool ReadProfileFile(Profile& profile, const std::string& path, ProfileReadResult& result) {
    result = ProfileReadResult{};
    std::string bytes;
    bool readable = false;
    try {
        readable = ReadRegularFile(path, bytes, result.problem);
    } catch (const std::bad_alloc&) {
        result.problem = ErrorText(ENOMEM);
        readable = false;
    }
    if (!readable) {
        profile.reader.ReleaseParser();
        return false;
    }
    return ReadProfileData(profile, bytes, path, result);
}
