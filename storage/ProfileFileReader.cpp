#include "ProfileFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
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
#include "FileDescriptor.h"
#include "ProfileFileInternal.h"

using ProfileFileInternal::ErrorText;
using ProfileFileInternal::FileDescriptor;
using ProfileFileInternal::IsWritableCount;
using ProfileFileInternal::ReadCount;
using ProfileFileInternal::ReadUnsigned;

namespace {

// Reads a whole regular file of at most kMaxProfileFileBytes. False, with `reason` set for the
// user, otherwise; an oversized file is refused from its size alone, without reading it.
bool ReadRegularFile(int directoryFd, const std::string& path, std::string& bytes,
                     std::string& reason) {
    if (path.find('\0') != std::string::npos) {
        reason = ErrorText(EINVAL);
        return false;
    }
    // O_NONBLOCK: a FIFO put in the directory must not hang the open.
    FileDescriptor file(
        ::openat(directoryFd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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

// The value of attribute `name`, when there is one.
std::optional<std::string> Attribute(const xercesc::DOMNode& element, const XMLCh* name) {
    const xercesc::DOMNamedNodeMap* attributes = element.getAttributes();
    const xercesc::DOMNode* node = attributes != nullptr ? attributes->getNamedItem(name) : nullptr;
    if (node == nullptr) {
        return std::nullopt;
    }
    return TextContent(*node);
}

bool ReadSmall(const std::optional<std::string>& text, int& value) {
    std::uint64_t number = 0;
    if (!text || text->size() > 9 || !ReadUnsigned(*text, number)) {
        return false;
    }
    value = static_cast<int>(number);
    return true;
}

// A "plan" element as the writer writes it. Only the figures it must have are required (count
// and warn take their defaults when missing); anything that does not read, or a plan that is not
// valid (an allowance of 0, a day that does not exist), gives none.
std::optional<DataPlan> ReadPlanElement(const xercesc::DOMNode& element) {
    DataPlan plan;
    const std::optional<std::string> period = Attribute(element, u"period");
    const std::optional<std::string> start = Attribute(element, u"start");
    if (!period || !start ||
        !ReadUnsigned(Attribute(element, u"limit").value_or(""), plan.limitBytes)) {
        return std::nullopt;
    }
    if (*period == "month") {
        plan.period = DataPlan::Period::Month;
        if (!ReadSmall(start, plan.startDay)) {
            return std::nullopt;
        }
    } else if (*period == "days") {
        plan.period = DataPlan::Period::Days;
        const std::optional<CalendarDay> first = CalendarDay::Parse(*start);
        if (!first || !ReadSmall(Attribute(element, u"length"), plan.lengthDays)) {
            return std::nullopt;
        }
        plan.firstStart = *first;
    } else {
        return std::nullopt;
    }
    if (const std::optional<std::string> count = Attribute(element, u"count")) {
        if (*count == "both") {
            plan.counted = DataPlan::Counted::Both;
        } else if (*count == "down") {
            plan.counted = DataPlan::Counted::Down;
        } else {
            return std::nullopt;
        }
    }
    if (const std::optional<std::string> warn = Attribute(element, u"warn")) {
        if (!ReadSmall(warn, plan.warnPercent)) {
            return std::nullopt;
        }
    }
    const std::optional<std::string> used = Attribute(element, u"used");
    const std::optional<std::string> usedFrom = Attribute(element, u"usedFrom");
    if (used || usedFrom) {
        const std::optional<CalendarDay> from = CalendarDay::Parse(usedFrom.value_or(""));
        if (!from || !ReadUnsigned(used.value_or(""), plan.usedBefore)) {
            return std::nullopt;
        }
        // Without a figure the day means nothing; dropping it keeps a plan equal to itself
        // after a round trip.
        if (plan.usedBefore > 0) {
            plan.usedPeriodStart = *from;
        }
    }
    if (!plan.IsValid()) {
        return std::nullopt;
    }
    return plan;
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
            bool include = true;
            long port = 0;
            if (Profile::ReadPortFilterText(TextContent(*child), include, port)) {
                profile.AddPortFilter(include, port);
            }
        } else if (XMLString::equals(tag, u"plan")) {
            // A plan that does not read is dropped; the rest of the profile still counts.
            if (std::optional<DataPlan> plan = ReadPlanElement(*child)) {
                profile.plan = plan;
            }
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
    return ReadProfileFileAt(profile, AT_FDCWD, path, path, result);
}

bool ReadProfileFileAt(Profile& profile, int directoryFd, const std::string& fileName,
                       const std::string& path, ProfileReadResult& result) {
    result = ProfileReadResult{};
    std::string bytes;
    bool readable = false;
    try {
        readable = ReadRegularFile(directoryFd, fileName, bytes, result.problem);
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
