#include <cstring>
#include <dirent.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "networks/GatewayNetworks.h"
#include "networks/WirelessSsids.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kNl80211 = 0x1c; // a family id as the controller might give it

void Put(Bytes& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    out.resize((out.size() + 3) & ~std::size_t{3});
}

Bytes Attribute(std::uint16_t type, const Bytes& value) {
    const auto length = static_cast<std::uint16_t>(4 + value.size());
    Bytes out(4);
    std::memcpy(out.data(), &length, 2);
    std::memcpy(out.data() + 2, &type, 2);
    Put(out, value.data(), value.size());
    return out;
}

Bytes Text(const char* text, bool withNul) {
    return Bytes(text, text + std::strlen(text) + (withNul ? 1 : 0));
}

Bytes U32(std::uint32_t value) {
    Bytes out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

Bytes U16(std::uint16_t value) {
    Bytes out(2);
    std::memcpy(out.data(), &value, 2);
    return out;
}

// One generic netlink message of `type` carrying `command`, then `attributes`.
Bytes Message(std::uint16_t type, std::uint8_t command, const std::vector<Bytes>& attributes) {
    Bytes body;
    const genlmsghdr generic{command, 1, 0};
    Put(body, &generic, sizeof generic);
    for (const Bytes& attribute : attributes) {
        body.insert(body.end(), attribute.begin(), attribute.end());
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = type;
    Bytes out;
    Put(out, &header, sizeof header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The kernel's refusal (e.g. ENODEV for an interface that is not wireless): an error code and
// the request's header.
Bytes Error(int code) {
    Bytes body = U32(static_cast<std::uint32_t>(code));
    body.resize(body.size() + NLMSG_HDRLEN);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = NLMSG_ERROR;
    Bytes out;
    Put(out, &header, sizeof header);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// nl80211's answer about a station interface, with `extra` attributes after the usual ones.
Bytes Interface(std::initializer_list<Bytes> extra) {
    std::vector<Bytes> attributes = {Attribute(NL80211_ATTR_IFINDEX, U32(3)),
                                     Attribute(NL80211_ATTR_IFNAME, Text("wlan0", true)),
                                     Attribute(NL80211_ATTR_IFTYPE, U32(NL80211_IFTYPE_STATION))};
    attributes.insert(attributes.end(), extra.begin(), extra.end());
    return Message(kNl80211, NL80211_CMD_NEW_INTERFACE, attributes);
}

TEST(WirelessSsids, FamilyIdOnlyFromTheControllersAnswerAboutNl80211) {
    struct Case {
        const char* what;
        Bytes reply;
        std::uint16_t id;
    };
    const Case cases[] = {
        {"answer",
         Message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 {Attribute(CTRL_ATTR_FAMILY_ID, U16(kNl80211)),
                  Attribute(CTRL_ATTR_FAMILY_NAME, Text("nl80211", true))}),
         kNl80211},
        {"another family's answer",
         Message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 {Attribute(CTRL_ATTR_FAMILY_ID, U16(0x15)),
                  Attribute(CTRL_ATTR_FAMILY_NAME, Text("nlctrl", true))}),
         0},
        {"no nl80211 in this kernel", Error(-ENOENT), 0},
        {"id too short",
         Message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY,
                 {Attribute(CTRL_ATTR_FAMILY_ID, Bytes{0x1c}),
                  Attribute(CTRL_ATTR_FAMILY_NAME, Text("nl80211", true))}),
         0},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WirelessSsids::FamilyId(c.reply), c.id);
    }
}

TEST(WirelessSsids, SsidFromTheInterfaceAnswerThroughBoundedReads) {
    const Bytes ssid = Text("Home Wi-Fi", false);
    const Bytes whole = Interface({Attribute(NL80211_ATTR_SSID, ssid)});
    // The SSID is the last attribute of `whole`; its length field claims more than arrived.
    Bytes longClaim = whole;
    const std::size_t ssidHeader = whole.size() - ((4 + ssid.size() + 3) & ~std::size_t{3});
    longClaim[ssidHeader] = 200;
    // An SSID longer than 802.11 allows is not one.
    const Bytes tooLong(33, 'x');
    struct Case {
        const char* what;
        Bytes reply;
        std::uint16_t family;
        std::string ssid;
    };
    const Case cases[] = {
        {"associated", whole, kNl80211, "Home Wi-Fi"},
        // Raw bytes: an SSID need not be text and may hold a NUL.
        {"binary SSID", Interface({Attribute(NL80211_ATTR_SSID, Bytes{'a', 0, 0xff})}), kNl80211,
         std::string("a\0\xff", 3)},
        {"not associated", Interface({}), kNl80211, ""},
        {"not wireless", Error(-ENODEV), kNl80211, ""},
        {"message cut", Bytes(whole.begin(), whole.end() - 4), kNl80211, ""},
        {"attribute claims past the message", longClaim, kNl80211, ""},
        {"SSID too long", Interface({Attribute(NL80211_ATTR_SSID, tooLong)}), kNl80211, ""},
        {"another family's message", whole, kNl80211 + 1, ""},
        {"family unresolved", whole, 0, ""},
        {"another command",
         Message(kNl80211, NL80211_CMD_NEW_STATION, {Attribute(NL80211_ATTR_SSID, ssid)}), kNl80211,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WirelessSsids::Ssid(c.reply, c.family), c.ssid);
    }
}

// The wireless interfaces of this namespace, by the kernel's own mark (a "wireless" or
// "phy80211" entry under the device in sysfs).
std::vector<std::string> WirelessInterfaces() {
    std::vector<std::string> names;
    DIR* dir = opendir("/sys/class/net");
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string base = std::string("/sys/class/net/") + entry->d_name;
        struct stat info {};
        if (stat((base + "/wireless").c_str(), &info) == 0 ||
            stat((base + "/phy80211").c_str(), &info) == 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

// Asks the kernel itself: an interface that is not wireless has no SSID whether or not the
// kernel has nl80211, and asking again on the same socket stays in step.
TEST(WirelessSsids, LiveNotWirelessHasNone) {
    WirelessSsids ssids;
    const auto loopback = static_cast<std::int32_t>(if_nametoindex("lo"));
    ASSERT_GT(loopback, 0);
    EXPECT_EQ(ssids.Of(loopback), "");
    EXPECT_EQ(ssids.Of(loopback), "");
    EXPECT_EQ(ssids.Of(0), "");
}

TEST(WirelessSsids, LiveWirelessInterface) {
    const std::vector<std::string> wireless = WirelessInterfaces();
    if (wireless.empty()) {
        GTEST_SKIP() << "no wireless interface here";
    }
    WirelessSsids ssids;
    for (const std::string& name : wireless) {
        SCOPED_TRACE(name);
        const std::string ssid = ssids.Of(static_cast<std::int32_t>(if_nametoindex(name.c_str())));
        // Associated or not, what comes back is an SSID or nothing.
        EXPECT_LE(ssid.size(), 32u);
    }
    // A wireless interface with a default route through a known gateway is a Wi-Fi network
    // carrying the same SSID.
    std::vector<NetworkIdentity> networks;
    ASSERT_TRUE(GatewayNetworks::Read(networks));
    for (const NetworkIdentity& network : networks) {
        if (!network.ssid.empty()) {
            EXPECT_EQ(network.type, NetworkIdentity::Type::WiFi);
            EXPECT_EQ(network.id.rfind("gateway/", 0), 0u);
            EXPECT_EQ(network.ssid, ssids.Of(network.ifindex));
        }
    }
}

} // namespace
