#pragma once

#include <string_view>

// The one privilege Ratewick holds, CAP_NET_RAW (given to the binary with setcap), is used
// for one thing: opening the capture sockets, first thing at start-up. Then every capability
// is dropped for good, before any toolkit, file or plugin is touched.
class CapturePrivilege final {
  public:
    // Opens a capture socket for every address of `localAddresses` into the CaptureRegistry,
    // then drops every capability. Must run before the process starts any other thread:
    // capabilities belong to each thread, and threads started later inherit the empty sets.
    // False when the drop failed (the sockets stay open either way).
    static bool OpenCaptureSockets(std::string_view localAddresses);

    // Clears the effective, permitted and inheritable sets of the calling thread (the ambient
    // set goes with the permitted one), and sets no_new_privs so that no program started
    // later gains any. False when the kernel refused.
    static bool DropCapabilities();

    // Whether the calling thread can open a capture socket (CAP_NET_RAW effective).
    static bool CanCapture();
};
