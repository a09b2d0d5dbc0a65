#include "storage/ProfileFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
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

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "storage/DecimalText.h"
#include "storage/FileDescriptor.h"
#include "storage/ProfileFileInternal.h"

using ProfileFileInternal::ErrorText;
using ProfileFileInternal::IdentityOf;
using ProfileFileInternal::IsWritableCount;
using ProfileFileInternal::ReadCount;
using ProfileFileInternal::ReadUnsigned;

namespace {

// Reads a whole regular file of at most kMaxProfileFileBytes. False, with `reason` set for the
// user, otherwise; an oversized file is refused from its size alone, without reading it. The
// file opened is told in `identity`, `size` and `modified`, from its descriptor.
bool ReadRegularFile(int directoryFd, const std::string& path, std::string& bytes,
                     std::string& reason, FileIdentity& identity, off_t& size, timespec& modified) {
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
    // The file itself, whatever links led here: a save writes through a link only to it.
    if (!IdentityOf(file.Get(), "", AT_EMPTY_PATH, identity)) {
        reason = ErrorText(errno);
        return false;
    }
    size = status.st_size;
    modified = status.st_mtim;
    const std::string tooLarge =
        "it is larger than " + std::to_string(kMaxProfileFileBytes / (1024 * 1024)) + " MB";
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxProfileFileBytes) {
        reason = tooLarge;
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    // A file that grows while it is read is held to the same limit.
    if (!file.ReadAll(bytes, kMaxProfileFileBytes)) {
        reason = errno == EFBIG ? tooLarge : ErrorText(errno);
        return false;
    }
    // As it was read, should it have changed meanwhile.
    if (::fstat(file.Get(), &status) == 0) {
        size = status.st_size;
        modified = status.st_mtim;
    }
    return true;
}

// UTF-16 from the library to UTF-8 program text. The library's own transcode goes through the
// locale's code page and would mangle names outside ASCII under the C locale. The parser
// never hands out unpaired surrogates (they are not XML characters); one would become U+FFFD.
void AppendUtf8(std::string& out, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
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

std::string Utf8(std::u16string_view text) {
    std::string out;
    AppendUtf8(out, text);
    return out;
}

// A file's text as a load problem may quote it: at most 64 bytes (cut between characters, with
// "..." after), and each control character a "?", so that a hostile file cannot fill or break
// the message the user reads.
std::string PrintableText(std::string_view text) {
    constexpr std::size_t kMaxQuoted = 64;
    std::size_t end = std::min(text.size(), kMaxQuoted);
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    std::string out(text.substr(0, end));
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    if (end < text.size()) {
        out += "...";
    }
    return out;
}

// The value of attribute `name`, when the element has one.
std::optional<std::string> Attribute(const xercesc::Attributes& attributes, const XMLCh* name) {
    const XMLCh* value = attributes.getValue(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return Utf8(value);
}

// Years a day element may name. The clock never gives others, and the bound keeps a hostile
// file from making hundreds of thousands of years (each 6 kB of cells) out of 8 MB.
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;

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
std::optional<DataPlan> ReadPlanElement(const xercesc::Attributes& attributes) {
    DataPlan plan;
    const std::optional<std::string> period = Attribute(attributes, u"period");
    const std::optional<std::string> start = Attribute(attributes, u"start");
    if (!period || !start ||
        !ReadUnsigned(Attribute(attributes, u"limit").value_or(""), plan.limitBytes)) {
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
        if (!first || !ReadSmall(Attribute(attributes, u"length"), plan.lengthDays)) {
            return std::nullopt;
        }
        plan.firstStart = *first;
    } else {
        return std::nullopt;
    }
    if (const std::optional<std::string> count = Attribute(attributes, u"count")) {
        if (*count == "both") {
            plan.counted = DataPlan::Counted::Both;
        } else if (*count == "down") {
            plan.counted = DataPlan::Counted::Down;
        } else {
            return std::nullopt;
        }
    }
    if (const std::optional<std::string> warn = Attribute(attributes, u"warn")) {
        if (!ReadSmall(warn, plan.warnPercent)) {
            return std::nullopt;
        }
    }
    const std::optional<std::string> used = Attribute(attributes, u"used");
    const std::optional<std::string> usedFrom = Attribute(attributes, u"usedFrom");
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
    // An action this build does not know (a later release's), or a command that would not do,
    // leaves the plan to notify only rather than losing the whole plan.
    const std::optional<std::string> action = Attribute(attributes, u"atAllowance");
    if (action == "metered") {
        plan.atAllowance = DataPlan::AtAllowance::MarkMetered;
    } else if (action == "command") {
        DataPlan withCommand = plan;
        withCommand.atAllowance = DataPlan::AtAllowance::RunCommand;
        withCommand.allowanceCommand = Attribute(attributes, u"command").value_or("");
        if (withCommand.IsValid()) {
            plan = std::move(withCommand);
        }
    }
    if (!plan.IsValid()) {
        return std::nullopt;
    }
    return plan;
}

// The elements of a "Profile" element that the reader takes; every other child is skipped.
enum class Field { None, Name, Ip, Network, IpFilter, PortFilter, Plan, Down, Up };

Field FieldNamed(const XMLCh* tag) {
    using xercesc::XMLString;
    switch (tag[0]) {
    case u'd':
        return XMLString::equals(tag, u"down") ? Field::Down : Field::None;
    case u'u':
        return XMLString::equals(tag, u"up") ? Field::Up : Field::None;
    case u'n':
        return XMLString::equals(tag, u"name")      ? Field::Name
               : XMLString::equals(tag, u"network") ? Field::Network
                                                    : Field::None;
    case u'i':
        return XMLString::equals(tag, u"ip")         ? Field::Ip
               : XMLString::equals(tag, u"ipFilter") ? Field::IpFilter
                                                     : Field::None;
    case u'p':
        return XMLString::equals(tag, u"portFilter") ? Field::PortFilter
               : XMLString::equals(tag, u"plan")     ? Field::Plan
                                                     : Field::None;
    default:
        return Field::None;
    }
}

// Reads a profile file as the parser streams it. Every "Profile" element of the document, at
// any depth, is read: of its child elements, those named above, each when its end tag is
// reached, so that an element a truncated or malformed file never finished is left out. A
// child's text is all the text inside it (nested elements, CDATA and entities included).
//
// The profile gets what the elements say in the order of the "Profile" elements' start tags,
// each element's children in document order: later names, addresses and plans replace earlier
// ones, filters add up, and the day totals are those of the last "Profile" element alone. A
// "Profile" element inside another (only a hand-made file has one) therefore takes effect after
// the whole of the outer one; its effects wait in `deferred` until the outermost closes.
//
// A "Profile" element inside a field of another makes each of its fields part of the outer
// field's text. Nested without end, that costs time and memory with the square of the file's
// size, so at most kMaxOpenProfiles may be open at once: one more ends the read there, as a
// malformed file's does (every element completed before it is kept).
class ProfileContentHandler final : public xercesc::DefaultHandler {
  public:
    static constexpr std::size_t kMaxOpenProfiles = 32;

    explicit ProfileContentHandler(Profile& profile) : profile(profile) {}

    bool StartedDocument() const { return startedDocument; }
    bool Named() const { return named; }
    bool RefusedName() const { return refusedName; }
    // The network binding that did not read (empty when every one did).
    const std::string& RefusedNetwork() const { return refusedNetwork; }

    // Applies what a parse that stopped part-way left waiting: the day totals of every
    // "Profile" element still open, and the effects of nested ones.
    void Finish() {
        for (ProfileFrame& frame : profiles) {
            Defer(frame.order, Effect{Field::None, {}, std::nullopt, AssembledYears(frame)});
        }
        profiles.clear();
        ApplyDeferred();
    }

    void startDocument() override { startedDocument = true; }

    void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override {
        const bool parentIsProfile = !elements.empty() && elements.back().isProfile;
        const Field field = parentIsProfile ? FieldNamed(qname) : Field::None;
        const bool isProfile = xercesc::XMLString::equals(qname, u"Profile");
        elements.push_back(ElementFrame{isProfile, field != Field::None});
        if (field != Field::None) {
            StartField(field, attributes);
        }
        if (isProfile) {
            if (profiles.size() == kMaxOpenProfiles) {
                throw xercesc::SAXException(u"Profile elements nested too deep");
            }
            ProfileFrame& frame = profiles.emplace_back();
            frame.order = profilesStarted++;
        }
    }

    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {
        if (elements.empty()) {
            return;
        }
        const ElementFrame element = elements.back();
        elements.pop_back();
        if (element.isField) {
            EndField();
        }
        if (element.isProfile && !profiles.empty()) {
            ProfileFrame& frame = profiles.back();
            Effect years{Field::None, {}, std::nullopt, AssembledYears(frame)};
            const std::size_t order = frame.order;
            profiles.pop_back();
            if (profiles.empty()) {
                Apply(std::move(years));
                ApplyDeferred();
            } else {
                Defer(order, std::move(years));
            }
        }
    }

    void characters(const XMLCh* const chars, const XMLSize_t length) override {
        if (openFields > 0) {
            openText.append(chars, length);
        }
    }

    // Whitespace that an internal DTD declares insignificant is text all the same.
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length) override {
        characters(chars, length);
    }

  private:
    // One open element: whether it is a "Profile" element, and whether it is a field read from
    // its parent "Profile" element (then it has the innermost open FieldFrame).
    struct ElementFrame {
        bool isProfile = false;
        bool isField = false;
    };

    // The position in `years` of each year, so that a file with many years is read in
    // O(n log n), not O(n^2).
    using YearIndex = std::unordered_map<std::int32_t, std::size_t>;

    // One open "Profile" element. Years are gathered where adding one never moves the others
    // (each is 6 kB of cells: a growing vector would copy them all again and again on a file
    // with thousands of years), then copied once into the profile.
    struct ProfileFrame {
        std::size_t order = 0; // of its start tag among the document's "Profile" elements
        std::deque<YearHistory> years;
        YearIndex index;
        // The position in `years` of the last day line's year (none while `years` is empty).
        // A position, not a pointer: frames are copied when `profiles` grows.
        std::size_t lastYear = 0;
    };

    // One open field. Frames are kept for reuse (only `openFields` of them are open), so that
    // reading a day allocates nothing once the first has been read.
    struct FieldFrame {
        Field field = Field::None;
        std::size_t textStart = 0; // where its text starts in `openText`
        // A day element's cell, when y, m and d are all present and name a cell of a year the
        // clock can give.
        bool dayValid = false;
        std::int32_t year = 0;
        int month = 0;
        int day = 0;
        std::optional<DataPlan> plan;
    };

    // What a field does to the profile, when its owner's effects must wait (nested "Profile"
    // elements) or once a "Profile" element ends. Field::None: the day totals of one "Profile"
    // element replace the profile's.
    struct Effect {
        Field field = Field::None;
        std::string text;
        std::optional<DataPlan> plan;
        std::vector<YearHistory> years;
    };

    struct DeferredEffect {
        std::size_t order = 0;
        Effect effect;
    };

    void StartField(Field field, const xercesc::Attributes& attributes) {
        if (openFields == fields.size()) {
            fields.emplace_back();
        }
        FieldFrame& frame = fields[openFields++];
        frame.field = field;
        frame.textStart = openText.size();
        frame.dayValid = false;
        frame.plan.reset();
        if (field == Field::Plan) {
            frame.plan = ReadPlanElement(attributes);
        } else if (field == Field::Down || field == Field::Up) {
            // One pass over the attributes rather than a search by name for each of the three.
            const XMLCh* year = nullptr;
            const XMLCh* month = nullptr;
            const XMLCh* day = nullptr;
            const XMLSize_t count = attributes.getLength();
            for (XMLSize_t i = 0; i < count; ++i) {
                const XMLCh* name = attributes.getQName(i);
                if (name[0] == 0 || name[1] != 0) {
                    continue;
                }
                switch (name[0]) {
                case u'y':
                    year = attributes.getValue(i);
                    break;
                case u'm':
                    month = attributes.getValue(i);
                    break;
                case u'd':
                    day = attributes.getValue(i);
                    break;
                default:
                    break;
                }
            }
            if (year == nullptr || month == nullptr || day == nullptr) {
                return;
            }
            frame.year = DecimalText::ReadInteger(std::u16string_view(year));
            frame.month = DecimalText::ReadInteger(std::u16string_view(month));
            frame.day = DecimalText::ReadInteger(std::u16string_view(day));
            frame.dayValid = frame.year >= kFirstYear && frame.year <= kLastYear &&
                             frame.month >= 0 && frame.month < YearHistory::kMonths &&
                             frame.day >= 0 && frame.day < YearHistory::kDays;
        }
    }

    void EndField() {
        if (openFields == 0 || profiles.empty()) {
            return;
        }
        FieldFrame& frame = fields[--openFields];
        ProfileFrame& owner = profiles.back();
        const std::u16string_view text = std::u16string_view(openText).substr(frame.textStart);
        std::optional<Effect> effect;
        if (frame.field == Field::Down || frame.field == Field::Up) {
            ReadDay(owner, frame, text);
        } else {
            effect = Effect{frame.field,
                            frame.field == Field::Plan ? std::string() : Utf8(text),
                            std::move(frame.plan),
                            {}};
        }
        if (openFields == 0) {
            openText.clear();
        }
        if (!effect) {
            return;
        }
        if (profiles.size() == 1) {
            Apply(std::move(*effect));
        } else {
            Defer(owner.order, std::move(*effect));
        }
    }

    // Sets one day count. Nothing is touched unless the cell is valid and the count is zero or
    // one the writer writes (an overflowing "1e999" would be written back as "inf" and read as
    // 0).
    void ReadDay(ProfileFrame& owner, const FieldFrame& frame, std::u16string_view text) {
        if (!frame.dayValid) {
            return;
        }
        const double count = ReadCount(NumberText(text));
        if (count != 0.0 && !IsWritableCount(count)) {
            return;
        }
        // Day lines come a year at a time, so the year of the last line is nearly always it.
        if (owner.lastYear >= owner.years.size() ||
            owner.years[owner.lastYear].year != frame.year) {
            const auto [it, added] = owner.index.try_emplace(frame.year, owner.years.size());
            if (added) {
                owner.years.emplace_back().year = frame.year;
            }
            owner.lastYear = it->second;
        }
        YearHistory::Cell& cell = owner.years[owner.lastYear].cells[frame.month][frame.day];
        (frame.field == Field::Down ? cell.down : cell.up) = count;
    }

    // The text for a number reader that treats only ASCII specially and stops at anything else:
    // each character outside ASCII becomes one byte 0x80, which such a reader treats exactly as
    // the bytes of the character's UTF-8, at a fraction of the cost.
    std::string_view NumberText(std::u16string_view text) {
        scratch.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            scratch[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '\x80';
        }
        return scratch;
    }

    static std::vector<YearHistory> AssembledYears(ProfileFrame& frame) {
        return std::vector<YearHistory>(frame.years.begin(), frame.years.end());
    }

    // A name or address that could not be saved again (an XML 1.1 file may hold control
    // characters as character references; the writer's XML 1.0 cannot) is not taken: the field
    // keeps what it held, and a name left out this way is remembered.
    void Apply(Effect effect) {
        switch (effect.field) {
        case Field::Name:
            if (Profile::IsSaveableText(effect.text)) {
                profile.name = std::move(effect.text);
                named = true;
            } else {
                refusedName = true;
            }
            break;
        case Field::Ip:
            if (Profile::IsSaveableText(effect.text)) {
                profile.ip = std::move(effect.text);
            }
            break;
        case Field::Network:
            // A binding this build cannot follow (a kind of network it does not know, or a
            // damaged id) keeps the file from being read, so that no save drops it.
            if (Profile::IsNetworkId(effect.text)) {
                profile.network = std::move(effect.text);
            } else if (refusedNetwork.empty()) {
                refusedNetwork = effect.text.empty() ? std::string("(empty)") : effect.text;
            }
            break;
        case Field::IpFilter:
            profile.AddIpFilter(effect.text, true);
            break;
        case Field::PortFilter: {
            bool include = true;
            long port = 0;
            if (Profile::ReadPortFilterText(effect.text, include, port)) {
                profile.AddPortFilter(include, port);
            }
            break;
        }
        case Field::Plan:
            // A plan that does not read is dropped; the rest of the profile still counts.
            if (effect.plan) {
                profile.plan = std::move(effect.plan);
            }
            break;
        case Field::None:
            profile.years = std::move(effect.years);
            break;
        case Field::Down:
        case Field::Up:
            break;
        }
    }

    void Defer(std::size_t order, Effect effect) {
        deferred.push_back(DeferredEffect{order, std::move(effect)});
    }

    void ApplyDeferred() {
        std::stable_sort(
            deferred.begin(), deferred.end(),
            [](const DeferredEffect& a, const DeferredEffect& b) { return a.order < b.order; });
        for (DeferredEffect& waiting : deferred) {
            Apply(std::move(waiting.effect));
        }
        deferred.clear();
    }

    Profile& profile;
    bool startedDocument = false;
    bool named = false;
    bool refusedName = false;
    std::string refusedNetwork;
    std::size_t profilesStarted = 0;
    std::vector<ElementFrame> elements;
    std::vector<ProfileFrame> profiles; // open "Profile" elements, outermost first
    std::vector<FieldFrame> fields;     // open fields first, then frames kept for reuse
    std::size_t openFields = 0;
    // The text since the outermost open field started; each open field's is its tail.
    std::u16string openText;
    std::vector<DeferredEffect> deferred;
    std::string scratch; // the text of a number being read (NumberText)
};

} // namespace

bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId) {
    ProfileReadResult ignored;
    return ReadProfileData(profile, data, systemId, ignored);
}

bool ReadProfileData(Profile& profile, std::string_view data, const std::string& systemId,
                     ProfileReadResult& result) {
    result = ProfileReadResult{};
    result.problem = "it is not a profile file that Ratewick can read";
    xercesc::SAX2XMLReader* parser = profile.reader.Parser();
    if (parser == nullptr) {
        result.problem = "the XML library could not be started";
        return false;
    }
    const std::size_t refusedBefore = profile.reader.RefusedEntities();
    ProfileContentHandler handler(profile);
    bool outOfMemory = false;
    try {
        static const XMLByte kNothing[1] = {0};
        const auto* bytes = data.empty() ? kNothing : reinterpret_cast<const XMLByte*>(data.data());
        xercesc::MemBufInputSource source(bytes, data.size(), systemId.c_str(), false);
        // The parse reads `data` where it lies; it outlives the parse.
        source.setCopyBufToStream(false);
        parser->setContentHandler(&handler);
        // Without an error handler the parser throws at the first fatal error; every element
        // completed before it has been read.
        try {
            parser->parse(source);
        } catch (const xercesc::XMLException&) {
        } catch (const xercesc::SAXException&) {
        }
        handler.Finish();
    } catch (const xercesc::OutOfMemoryException&) {
        outOfMemory = true;
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    bool named = handler.Named();
    if (outOfMemory) {
        named = false;
        result.problem = ErrorText(ENOMEM);
    } else if (named && profile.reader.RefusedEntities() > refusedBefore) {
        // Part of the file's content lies in another file, which is never read.
        named = false;
        result.problem = "it refers to another file, which Ratewick does not read";
    } else if (handler.RefusedName()) {
        // The name the file holds is not the profile's name in memory, so the file is left as
        // it is, like a file whose parse stopped inside its name.
        named = false;
        result.problem = "its profile name contains characters that cannot be saved";
    } else if (named && !handler.RefusedNetwork().empty()) {
        named = false;
        result.problem = "it binds the profile to the network \"" +
                         PrintableText(handler.RefusedNetwork()) +
                         "\", which this version of Ratewick cannot tell";
    }
    result.read = named;
    if (named) {
        result.problem.clear();
    }
    // No parser is used after its profile has been read.
    profile.reader.ReleaseParser();
    return handler.StartedDocument() && !outOfMemory;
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
    FileIdentity file;
    off_t size = 0;
    timespec modified{};
    try {
        readable =
            ReadRegularFile(directoryFd, fileName, bytes, result.problem, file, size, modified);
    } catch (const std::bad_alloc&) {
        result.problem = ErrorText(ENOMEM);
        readable = false;
    }
    if (!readable) {
        profile.reader.ReleaseParser();
        return false;
    }
    // The data's reading starts its result afresh: what the file was is told after it.
    const bool parsed = ReadProfileData(profile, bytes, path, result);
    result.file = file;
    result.size = size;
    result.modified = modified;
    return parsed;
}
