/*
 * Asks the C library for a host name's IPv4 address and for the machine's own interface addresses,
 * and turns the binary answers into dotted-quad text. Both lookups copy what they need into a
 * string before they release the list the library allocated. A failed call yields an empty string.
 */
#include "capture/NetSocket.h"

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

std::string DottedQuad(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
        return {};
    }
    return text;
}

} // namespace

std::string NetSocket::AddressOf(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* answers = nullptr;
    // On failure there is no list to release, so this return can skip freeaddrinfo.
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &answers) != 0) {
        return {};
    }
    std::string text;
    if (answers != nullptr && answers->ai_family == AF_INET && answers->ai_addr != nullptr) {
        sockaddr_in first{};
        std::memcpy(&first, answers->ai_addr, sizeof first);
        text = DottedQuad(first.sin_addr);
    }
    ::freeaddrinfo(answers);
    return text;
}

std::string NetSocket::LocalAddresses() {
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return {};
    }
    std::string text;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs leaves ifa_addr null for an interface without an address, so that test must
        // come before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, entry->ifa_addr, sizeof ipv4);
        const std::string quad = DottedQuad(ipv4.sin_addr);
        if (!quad.empty()) {
            text += quad;
            text += ' ';
        }
    }
    ::freeifaddrs(interfaces);
    return text;
}
