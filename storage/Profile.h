#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/DataPlan.h"
#include "storage/IpFilter.h"
#include "storage/PortFilter.h"
#include "storage/XmlReader.h"
#include "storage/YearHistory.h"

// One named traffic account: the local address it is bound to, its IP and port filter lists
// and its per-day totals. Profiles are values; the store holds them, and every access to a
// stored profile is made under the store's lock.
//
// Invariants kept by the operations below: no two IP entries with the same text (whichever
// their `include`), every IP text passes IsIpFilterText and has no leading "!", and its octets
// (or IPv4 or IPv6 prefix) are what that text reads as; no two port entries with the same port; no
// two years with the same year (the list is in order of first use, not sorted).
class Profile final {
  public:
    Profile() = default;

    // Pattern syntax: fields split at ".", a run of dots is one separator and dots at either
    // end make no field. Exactly four fields, each "*" or 1-3 decimal digits worth 0..255.
    static bool IsIpPattern(std::string_view text);
    // Reads the first four fields ("*" as -1, anything else atoi-style, kept in 16 bits). False
    // when there are fewer than four fields; octets already set then keep their values. Used
    // on the capture threads for every packet, so it keeps no shared state and allocates nothing.
    static bool ParseIpPattern(std::string_view text, std::array<std::int16_t, 4>& octets);
    // What an IP filter entry may be: an IPv4 pattern (IsIpPattern), an IPv4 prefix
    // (Ipv4Prefix::Parse, "100.64.0.0/10") or an IPv6 address or prefix (Ipv6Prefix::Parse), any
    // of them after one "!" that makes the entry leave those far ends out.
    static bool IsIpFilterText(std::string_view text);
    // The entry that `typed` (IsIpFilterText) stands for, with `include` false when it starts
    // with "!". False, leaving `entry` as it was, when the text is no entry.
    static bool ReadIpFilterText(std::string_view typed, IpFilter& entry);
    // A port entry as typed or read from a file: an optional "!" (leave out), then the port read
    // as atoi reads it ("080" and "80x" are 80; no digits is 0, any port). After "!" a digit
    // must follow. False when the text is not an entry; `port` may then be out of range too,
    // which AddPortFilter refuses.
    static bool ReadPortFilterText(std::string_view text, bool& include, long& port);

    // Whether `text` can be stored in a profile file and read back byte for byte: valid UTF-8
    // made only of characters XML can carry (tab, line feed, carriage return, U+0020 to U+D7FF,
    // U+E000 to U+FFFD and U+10000 up). Other control characters, U+FFFE, U+FFFF and broken
    // UTF-8 cannot. The Options page refuses a name that is not; the writer writes no such text.
    static bool IsSaveableText(std::string_view text);

    // `text` may start with "!", which makes the entry leave out whatever `include` says.
    // False when the text is no entry or its pattern is listed already, with either answer.
    bool AddIpFilter(const std::string& text, bool include);
    // The index of the first entry that decides for every far end `entry` fits before `entry`
    // could, wherever it stands: an entry of the same family, not "*.*.*.*", that fits all of
    // them. npos when none does, or when `entry` is "*.*.*.*" (which decides only when nothing
    // else fits).
    std::size_t FirstEntryDecidingFor(const IpFilter& entry) const;
    // Adds like AddIpFilter; an entry that leaves out goes in front of the first entry that
    // would otherwise always decide first for it and gives the other answer, so that it applies.
    // `position` is where it went; `ahead` the pattern it went in front of, or empty when it
    // was appended.
    bool AddIpFilterWhereItApplies(const std::string& text, bool include, std::size_t& position,
                                   std::string& ahead);
    // Removes the entry with this pattern; a leading "!" is allowed and ignored.
    bool RemoveIpFilter(std::string_view text);
    // A copy of the entry's pattern, without its "!" (IpFilter::Typed gives the entry as
    // typed); empty when the index is past the end.
    std::string IpFilterText(std::size_t index) const;
    // False when the port is out of range or listed already, with either answer.
    bool AddPortFilter(bool include, long port);
    bool RemovePortFilter(std::uint16_t port);

    // Adds `bytes` to the down or up count of the local day of `second` (seconds since the
    // epoch; 0: today), appending a year when first needed.
    void AddDayTotal(std::int32_t bytes, bool isDown, std::time_t second = 0);

    std::string Name() const { return name; }
    void SetName(const std::string& text) { name = text; }
    std::string Ip() const { return ip; }
    // Whether the profile is bound to every current address of the host, IPv4 and IPv6
    // ("All addresses"), rather than to one or to a network.
    bool BoundToAllAddresses() const { return ip == kAllAddresses && network.empty(); }
    // Whether the profile is bound to a network (`network`); its `ip` then binds nothing.
    bool BoundToNetwork() const { return !network.empty(); }
    // What a network binding may name: the id of a network as the host tells it apart
    // (NetworkIdentity::id), "nm/", "gateway/" or "link/" followed by at least one character,
    // with no blank, control character or text a file cannot carry (IsSaveableText).
    static bool IsNetworkId(std::string_view text);
    void SetIp(const std::string& text) { ip = text; }

    std::vector<IpFilter> ipFilters;
    std::vector<PortFilter> portFilters;
    XmlReader reader;
    std::string name;
    // Dotted-quad text; a packet whose destination text equals it is a download. Or
    // kAllAddresses: every address of the host, a packet to any of them a download.
    std::string ip;
    static constexpr std::string_view kAllAddresses = "*";
    // The id of the network the profile is bound to (IsNetworkId), or empty: then `ip` binds it.
    // Takes precedence over `ip`, which is kept as read so that the file loses nothing.
    std::string network;
    // Not saved: the interfaces (ifindex) through which the host is on `network` now, set by
    // the program whenever the networks change (ProfileNetworks); empty while it is not
    // connected to it, and the profile then counts nothing.
    std::vector<std::int32_t> networkInterfaces;
    std::vector<YearHistory> years;
    // None by default; kept in the profile's own file.
    std::optional<DataPlan> plan;
};
