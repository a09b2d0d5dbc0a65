#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureSocket.h"

// The capture sockets opened at start-up, while the process still holds CAP_NET_RAW, kept by
// local address until a packet listener takes its own. One per process.
class CaptureRegistry final {
  public:
    static CaptureRegistry& Instance();

    // Opens one capture socket per address of `addresses` (dotted quads separated by blanks;
    // empty pieces are skipped). An address whose socket cannot be opened is left out; Take
    // then tries again and reports the error.
    void OpenAll(std::string_view addresses);

    // Hands over the socket opened for `address`; each is handed out once. When none is kept
    // for it, opens one now, which needs CAP_NET_RAW. Null on failure, with the errno of the
    // failed open in `error`.
    std::unique_ptr<CaptureSocket> Take(const std::string& address, int& error);

    // Number of sockets kept and not yet taken.
    std::size_t Size();

    // Closes every socket not yet taken.
    void Clear();

  private:
    CaptureRegistry() = default;

    // Guards `sockets`. Taken alone.
    std::mutex lock;
    std::vector<std::pair<std::string, std::unique_ptr<CaptureSocket>>> sockets;
};
