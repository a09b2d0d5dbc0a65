#pragma once

#include <cstdint>
#include <span>
#include <string>

// The SSID a wireless interface is associated with, as the kernel's nl80211 reports it through
// generic netlink (no privilege needed): the family's id is resolved once, then each interface
// is asked with NL80211_CMD_GET_INTERFACE. An interface that is not wireless, one not associated,
// or a kernel without nl80211 has no SSID (empty). Owns its socket; one thread at a time.
class WirelessSsids final {
  public:
    WirelessSsids();
    ~WirelessSsids();
    WirelessSsids(const WirelessSsids&) = delete;
    WirelessSsids& operator=(const WirelessSsids&) = delete;

    // The SSID of interface `ifindex` now (raw bytes, at most 32); empty when it has none.
    std::string Of(std::int32_t ifindex);

    // Decoders of one received buffer, through bounds-checked reads: a message or attribute
    // that claims more bytes than arrived is not read.
    //
    // nl80211's family id from the controller's answer to CTRL_CMD_GETFAMILY; 0 (never a valid
    // id) when the buffer holds an error, another family, or no id.
    static std::uint16_t FamilyId(std::span<const std::uint8_t> reply);
    // The SSID from nl80211's answer to NL80211_CMD_GET_INTERFACE sent to family `family`;
    // empty when the buffer holds an error, another family's message, or no SSID attribute.
    static std::string Ssid(std::span<const std::uint8_t> reply, std::uint16_t family);

  private:
    int fd = -1;
    std::uint16_t family = 0; // 0 until resolved; stays 0 without nl80211
    std::uint32_t sequence = 0;
};
