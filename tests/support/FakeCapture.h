#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ui/CaptureControl.h"

// A capture side without sockets or threads: records every call in `log` (shared with the test,
// so that the order against other events shows) and refuses to start a listener on the
// addresses in `failing`.
class FakeCapture final : public CaptureControl {
  public:
    explicit FakeCapture(std::vector<std::string>& log, std::string addresses = "",
                         std::set<std::string> failing = {})
        : log(log), addresses(std::move(addresses)), failing(std::move(failing)) {}

    std::string LocalAddresses() override { return addresses; }
    void StartRateMeter(ProfileStore& /*profiles*/, RateSink /*sink*/) override {
        selected = 0;
        Record("meter.start");
    }
    void SetSelectedProfile(std::int32_t index) override { selected = index; }
    // One listener per address of the list, in order, until the first refusal.
    bool StartListeners(const std::string& list) override {
        std::size_t at = 0;
        while (at < list.size()) {
            const std::size_t blank = list.find(' ', at);
            const std::size_t end = blank == std::string::npos ? list.size() : blank;
            if (end > at && !StartListener(list.substr(at, end - at))) {
                return false;
            }
            at = end + 1;
        }
        return true;
    }
    void StopListeners() override {
        for (const std::string& address : listeners) {
            Record("listener.stop " + address);
        }
        listeners.clear();
    }
    void JoinRateMeter() override { Record("meter.join"); }
    void SetStateHandler(std::function<void(State state)> handler) override {
        stateHandler = std::move(handler);
    }
    // What the window set to hear of a stalled, restarting or stopped capture.
    std::function<void(State state)> stateHandler;

    // Called before each recorded event, so a test can note the state of the world at that
    // moment (for instance whether the profiles are on disk yet).
    std::function<void(const std::string& event)> probe;
    std::int32_t selected = -1;

  private:
    bool StartListener(const std::string& address) {
        if (failing.count(address) != 0) {
            Record("listener.fail " + address);
            return false;
        }
        Record("listener.start " + address);
        listeners.push_back(address);
        return true;
    }
    void Record(const std::string& event) {
        if (probe) {
            probe(event);
        }
        log.push_back(event);
    }

    std::vector<std::string>& log;
    std::string addresses;
    std::set<std::string> failing;
    std::vector<std::string> listeners;
};
