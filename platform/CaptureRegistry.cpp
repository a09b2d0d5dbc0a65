/*
 * Opens capture sockets ahead of need and gives each to one later caller by address. OpenAll fills
 * the list, Take moves an entry out or opens a socket itself when none matches, and Clear destroys
 * the rest. One mutex guards the list.
 */
#include "CaptureRegistry.h"

CaptureRegistry& CaptureRegistry::Instance() {
    static CaptureRegistry registry;
    return registry;
}

void CaptureRegistry::OpenAll(std::string_view addresses) {
    std::size_t at = 0;
    while (at < addresses.size()) {
        const std::size_t blank = addresses.find(' ', at);
        const std::size_t end = blank == std::string_view::npos ? addresses.size() : blank;
        if (end > at) {
            std::string address(addresses.substr(at, end - at));
            int error = 0;
            auto capture = CaptureSocket::Open(address, error);
            if (capture != nullptr) {
                // Locked for the insertion alone, so opening a socket does not hold up other
                // callers.
                std::lock_guard guard(lock);
                sockets.emplace_back(std::move(address), std::move(capture));
            }
        }
        at = end + 1;
    }
}

std::unique_ptr<CaptureSocket> CaptureRegistry::Take(const std::string& address, int& error) {
    {
        std::lock_guard guard(lock);
        // An address listed twice has two entries; each Take removes the first one left.
        for (auto entry = sockets.begin(); entry != sockets.end(); ++entry) {
            if (entry->first == address) {
                auto capture = std::move(entry->second);
                sockets.erase(entry);
                error = 0;
                return capture;
            }
        }
    }
    return CaptureSocket::Open(address, error);
}

std::size_t CaptureRegistry::Size() {
    std::lock_guard guard(lock);
    return sockets.size();
}

void CaptureRegistry::Clear() {
    std::lock_guard guard(lock);
    sockets.clear();
}
