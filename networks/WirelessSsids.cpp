/*
 * Asks the kernel over one generic netlink socket for the SSID of an interface. Of first has the
 * controller resolve the family id, which it keeps for later calls, then sends that family an
 * interface request. Request builds both messages, and the two static decoders read the answers
 * through Body. A sequence number counted up for each request pairs an answer with its question. A
 * failure on the way ends as an empty string, so a caller cannot tell it from an interface without
 * an SSID.
 */
#include "networks/WirelessSsids.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "networks/NetlinkAttributes.h"
#include "packets/ByteReader.h"

namespace {

using netlink::Align4;
using netlink::kAttributeHeader;
using netlink::kMessageHeader;

constexpr std::size_t kGenericHeader = 4; // genlmsghdr: cmd u8, version u8, reserved u16
constexpr char kFamilyName[] = "nl80211"; // with its terminating NUL, as the controller sends it
constexpr std::size_t kMaxSsid = 32;      // IEEE 802.11's limit, in bytes

// The attributes of the first message of `type` carrying generic command `command`; empty when
// the buffer holds none (an error message, another type, a cut message).
std::span<const std::uint8_t> Body(std::span<const std::uint8_t> buffer, std::uint16_t type,
                                   std::uint8_t command) {
    const ByteReader reader(buffer);
    std::size_t at = 0;
    while (reader.Has(at, kMessageHeader)) {
        const std::uint32_t length = reader.Host32(at);
        if (length < kMessageHeader || !reader.Has(at, length)) {
            return {};
        }
        // The length test also keeps the subtraction below from wrapping: a message of 18 bytes
        // would otherwise ask for 18 - 20 bytes.
        if (reader.Host16(at + 4) == type && length >= kMessageHeader + kGenericHeader &&
            reader.U8(at + kMessageHeader) == command) {
            return reader.Bytes(at + kMessageHeader + kGenericHeader,
                                length - kMessageHeader - kGenericHeader);
        }
        at += Align4(length);
    }
    return {};
}

// Copies the bytes as they lie in memory, which gives host order at an offset of any alignment.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    const std::size_t at = out.size();
    out.resize(at + 2);
    std::memcpy(out.data() + at, &value, 2);
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}

// One request: nlmsghdr, genlmsghdr, then one attribute; host order, as netlink wants.
std::vector<std::uint8_t> Request(std::uint16_t type, std::uint32_t sequence, std::uint8_t command,
                                  std::uint8_t version, std::uint16_t attribute,
                                  std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> out;
    // With the family name, 8 bytes including its NUL, this is 16 + 4 + 12 = 32; with a 4-byte
    // interface index it is 16 + 4 + 8 = 28.
    const std::size_t length =
        kMessageHeader + kGenericHeader + Align4(kAttributeHeader + value.size());
    Put32(out, static_cast<std::uint32_t>(length));
    Put16(out, type);
    Put16(out, NLM_F_REQUEST);
    Put32(out, sequence);
    Put32(out, 0);
    out.push_back(command);
    out.push_back(version);
    Put16(out, 0);
    // The attribute's own length leaves out its padding, while the message length counts it; the
    // final resize adds that padding as zeros.
    Put16(out, static_cast<std::uint16_t>(kAttributeHeader + value.size()));
    Put16(out, attribute);
    out.insert(out.end(), value.begin(), value.end());
    out.resize(length);
    return out;
}

} // namespace

WirelessSsids::WirelessSsids() {
    // On failure fd is -1, which Of and the destructor both test. No bind is needed, as the kernel
    // gives the socket a port at its first send.
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
}

WirelessSsids::~WirelessSsids() {
    if (fd >= 0) {
        close(fd);
    }
}

std::uint16_t WirelessSsids::FamilyId(std::span<const std::uint8_t> reply) {
    // The id and the name may come in either order, so the decision waits until the walk is over.
    std::uint16_t id = 0;
    bool named = false;
    netlink::Attributes(Body(reply, GENL_ID_CTRL, CTRL_CMD_NEWFAMILY),
                        [&](std::uint16_t kind, std::span<const std::uint8_t> value) {
                            if (kind == CTRL_ATTR_FAMILY_ID && value.size() >= 2) {
                                id = ByteReader(value).Host16(0);
                            } else if (kind == CTRL_ATTR_FAMILY_NAME) {
                                const std::string name(value.begin(), value.end());
                                // Compares all eight bytes, so a name sent without its NUL does
                                // not match.
                                named = name == std::string(kFamilyName, sizeof kFamilyName);
                            }
                        });
    return named ? id : 0;
}

std::string WirelessSsids::Ssid(std::span<const std::uint8_t> reply, std::uint16_t family) {
    std::string ssid;
    if (family == 0) {
        return ssid;
    }
    netlink::Attributes(Body(reply, family, NL80211_CMD_NEW_INTERFACE),
                        [&](std::uint16_t kind, std::span<const std::uint8_t> value) {
                            // A longer value is dropped whole rather than cut, since a cut name
                            // would be another network's.
                            if (kind == NL80211_ATTR_SSID && value.size() <= kMaxSsid) {
                                ssid.assign(value.begin(), value.end());
                            }
                        });
    return ssid;
}

std::string WirelessSsids::Of(std::int32_t ifindex) {
    if (fd < 0 || ifindex <= 0) {
        return {};
    }
    // One answer per request: the kernel sends the reply or an error, never both (no ACK asked).
    std::array<std::uint8_t, 16384> buffer{};
    // The span returned points into `buffer`, which the next call overwrites. FamilyId has already
    // reduced the first answer to a number by then.
    const auto ask =
        [&](const std::vector<std::uint8_t>& request) -> std::span<const std::uint8_t> {
        if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
            return {};
        }
        for (;;) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            // The request has already gone out, so after a signal only the read is repeated.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return {};
            }
            // An answer to an earlier request whose reply was not read would be out of step.
            if (ByteReader({buffer.data(), static_cast<std::size_t>(got)}).Host32(8) != sequence) {
                continue;
            }
            return {buffer.data(), static_cast<std::size_t>(got)};
        }
    };
    // A failed lookup leaves the member at 0, so the next call asks the controller again.
    if (family == 0) {
        const auto name =
            std::span(reinterpret_cast<const std::uint8_t*>(kFamilyName), sizeof kFamilyName);
        // The increment happens while the argument is built, before `ask` compares answers with
        // the member, so both use the same number.
        family = FamilyId(ask(
            Request(GENL_ID_CTRL, ++sequence, CTRL_CMD_GETFAMILY, 1, CTRL_ATTR_FAMILY_NAME, name)));
        if (family == 0) {
            return {};
        }
    }
    std::array<std::uint8_t, 4> index{};
    const auto value = static_cast<std::uint32_t>(ifindex);
    std::memcpy(index.data(), &value, 4);
    // An error answer has the type NLMSG_ERROR, not the family's, so Body finds nothing in it and
    // the result is empty.
    return Ssid(
        ask(Request(family, ++sequence, NL80211_CMD_GET_INTERFACE, 0, NL80211_ATTR_IFINDEX, index)),
        family);
}
