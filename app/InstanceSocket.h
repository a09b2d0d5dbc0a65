#pragma once

#include <string>

// The local socket through which the Ratewick running on a profiles directory is reached, and
// the request a report makes through it. No Qt: a report runs without a display.
//
// Requests are single lines: "raise\n" (or any other line) brings the window forward; "save\n"
// saves every profile and is answered, once the files are written, with "saved\n" or, when a
// file could not be written, "failed\n". Both ends check that the other runs as the same user
// (SO_PEERCRED); a request from anyone else is not served.
class InstanceSocket final {
  public:
    // The socket's path for `profileDirectory` ("profiles/"); empty without a runtime
    // directory ($XDG_RUNTIME_DIR).
    static std::string PathFor(const std::string& profileDirectory);

    enum class SaveAnswer {
        NoInstance, // nothing listens there (no Ratewick runs on the directory)
        Saved,      // every profile was written
        Failed,     // the running one could not write every file (it shows the user why)
        NoAnswer,   // no answer within the wait
        OtherUser,  // the socket is served by another user: nothing was sent
    };
    // Asks the Ratewick running on `profileDirectory` to save, and waits for its answer at most
    // `waitMs` milliseconds in all.
    static SaveAnswer AskToSave(const std::string& profileDirectory, int waitMs);

    // Whether the peer of the connected Unix socket `fd` runs as this process's user.
    static bool PeerIsThisUser(int fd);
};
