#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "storage/Profile.h"

// The IP filter entries that leave out far ends which never cross to the provider: the private
// IPv4 ranges, link-local, multicast and broadcast, and IPv6 link-local, unique-local and
// multicast. With "*.*.*.*" after them a profile counts what crosses to the Internet.
class LocalNetworks final {
  public:
    // The entries as typed, each with its "!", one per range (IPv4 ranges as prefixes).
    static std::vector<std::string> Entries();
    // Puts the entries in front of the profile's list, in the order of Entries(), leaving out
    // each whose pattern the list already holds (with either answer: the user's entry stays as
    // it is). Returns how many were put in.
    static std::size_t PutInFront(Profile& profile);
};
