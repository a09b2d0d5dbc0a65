#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ProfileStore;

// The capture side as the main window drives it: the socket library with its address list,
// the one rate meter and one packet listener per local address. The application supplies the
// live implementation; tests supply one that records the calls and can refuse a start.
//
// Every call comes from the UI thread.
class CaptureControl {
  public:
    virtual ~CaptureControl() = default;

    // The host's IPv4 addresses as dotted quads, each followed by one blank; may be empty.
    virtual std::string LocalAddresses() = 0;
    // Creates the rate meter with the window's rate callback, sets its selected profile to 0,
    // its profile list to `profiles` (borrowed) and its interval to 1000 ms, and starts its
    // thread.
    virtual void StartRateMeter(ProfileStore& profiles) = 0;
    // The meter's selected profile (an index into the profile list); no effect without a meter.
    virtual void SetSelectedProfile(std::int32_t index) = 0;
    // Creates a listener and starts it on `address`, port 0. Keeps it when it started and
    // discards it otherwise; true when it started.
    virtual bool StartListener(const std::string& address) = 0;
    // Starts the listeners for the start-up address list `addresses` (the same text that
    // LocalAddresses gave): one listener per address, in order, until the first refusal.
    // False when one could not start. A capture that follows the host's addresses overrides
    // this: it starts one listener per current address, now and whenever addresses come and go,
    // and fails only when capture itself is impossible.
    virtual bool StartListeners(const std::string& addresses) {
        std::size_t at = 0;
        while (at < addresses.size()) {
            const std::size_t blank = addresses.find(' ', at);
            const std::size_t end = blank == std::string::npos ? addresses.size() : blank;
            if (end > at && !StartListener(addresses.substr(at, end - at))) {
                return false;
            }
            at = end + 1;
        }
        return true;
    }
    // Before the last save: has the capture hand over and count what it still holds (frames
    // of up to the last second and a half), so that the save includes them. Waits at most
    // about a second; afterwards nothing more is counted.
    virtual void FinishCapture() {}
    // Stops every kept listener, in the order they started.
    virtual void StopListeners() = 0;
    // Stops the rate meter's thread and waits for it without a time limit.
    virtual void JoinRateMeter() = 0;
    // The counterpart of the socket library start; nothing to do on Linux.
    virtual void ReleaseSocketLibrary() = 0;
    // What the capture is doing, when it is not simply counting: while it is not, the network
    // only looks idle.
    enum class State {
        Reporting,  // counting
        Silent,     // running but reporting nothing for a few seconds (stalled)
        Restarting, // ended unexpectedly and being started again
        Stopped,    // ended and could not be started again: nothing is counted any more
    };
    // `handler` is called on the UI thread with each change of State. A capture that can
    // neither stall nor end never calls it.
    virtual void SetStateHandler(std::function<void(State state)> handler) {
        static_cast<void>(handler);
    }
};
