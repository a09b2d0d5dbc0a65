#pragma once

// The one privilege of the capture program (ratewick-capture), CAP_NET_RAW (its file
// capability), is used for one thing: opening the host's capture socket, first thing at
// start-up. Then every capability is dropped for good; the windows' process drops whatever it
// was started with too. The drop must come before the process starts any other thread:
// capabilities belong to each thread, and threads started later inherit the sets of the one
// that starts them.
class CapturePrivilege final {
  public:
    // Clears the effective, permitted and inheritable sets of the calling thread (the ambient
    // set goes with the permitted one), and sets no_new_privs so that no program started
    // later gains any. False when the kernel refused.
    static bool DropCapabilities();
    // Clears the same sets without no_new_privs: for the launcher, which holds nothing itself
    // but must start the capture program, whose file capability it gains. False when refused.
    static bool ClearCapabilities();

    // Whether the calling thread can open a capture socket (CAP_NET_RAW effective).
    static bool CanCapture();
};
