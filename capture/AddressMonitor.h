#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The host's local IPv4 and IPv6 addresses as Linux announces them on a netlink route socket,
// which needs no privilege: every address of every interface that is up and is not a loopback
// interface, in the kernel's order, with the device that holds it. IPv6 addresses of every
// scope and kind (global, unique-local, link-local, temporary, still tentative) are kept: all
// of them are the host's own on the wire.
//
// Subscribes first (RTM_NEWADDR, RTM_DELADDR for both families, RTM_NEWLINK, RTM_DELLINK)
// and reads the view
// with a dump on a socket of its own after that, so no change between the two is lost: every
// change after a Read shows up as a notification, and the next Read sees it.
//
// Owns the subscription socket. Read and Drain run on one thread at a time.
class AddressMonitor final {
  public:
    struct Address {
        std::uint32_t address = 0; // host order
        std::int32_t ifindex = 0;  // the device that holds it
        bool operator==(const Address&) const = default;
    };
    struct Address6 {
        std::array<std::uint8_t, 16> address{}; // network order
        std::int32_t ifindex = 0;
        bool operator==(const Address6&) const = default;
    };
    struct View {
        std::vector<Address> addresses; // kernel order
        std::vector<Address6> addresses6;
        // Lower devices: bridge ports and bond slaves (they have a master), and the devices
        // under a VLAN, macvlan or ipvlan device. A frame seen there is seen again on the upper
        // device, so it counts only for an address the lower device holds itself.
        std::vector<std::int32_t> lowers;
        // The lower devices that have a master (bridge ports, bond slaves): the master shows
        // every frame they carry again, also those of an address the lower device holds
        // itself (the bridge takes a port's received frames and sends the host's through it).
        std::vector<std::int32_t> enslaved;
        // Tunnels: devices whose every datagram travels again, encapsulated, through another
        // device of the host (a VPN's TUN or TAP device, WireGuard, the kernel's IP-in-IP, GRE,
        // SIT, VTI and XFRM devices, VXLAN and Geneve). Their addresses are the host's own, but
        // what the provider carries is the encapsulating traffic. PPP devices and modems without
        // a link layer (ARPHRD_NONE with no tunnel kind) are not tunnels: PPPoE and mobile
        // broadband reach the provider through them, and the capture never sees their traffic
        // anywhere else.
        std::vector<std::int32_t> tunnels;
        // Dotted quads, each followed by one blank (the design's local-address list).
        std::string Text() const;
        bool Holds(std::uint32_t address) const;
        // Whether the device holds an IPv4 or an IPv6 address.
        bool HoldsAny(std::int32_t ifindex) const;
        bool IsLower(std::int32_t ifindex) const;
        bool IsEnslaved(std::int32_t ifindex) const;
        bool IsTunnel(std::int32_t ifindex) const;
        bool operator==(const View&) const = default;
    };

    AddressMonitor();
    ~AddressMonitor();
    AddressMonitor(const AddressMonitor&) = delete;
    AddressMonitor& operator=(const AddressMonitor&) = delete;

    // The subscription socket (poll it for POLLIN), or -1 when it could not be opened.
    int Descriptor() const { return subscription; }
    // Reads every pending notification; true when there was any (Read again).
    bool Drain();
    // Dumps the current links and addresses into `view`. False when the kernel could not be
    // asked; `view` is then left as it was.
    static bool Read(View& view);

    // Dotted-quad text of a host-order address.
    static std::string Dotted(std::uint32_t address);

  private:
    int subscription = -1;
};
