#pragma once

#include <string>
#include <utility>

// The outcome of one call to the network totals store. `message` is a sentence the window can
// show as it is: why the call failed when `ok` is false; when `ok` is true it is empty, except
// after an open that had something to say once (a damaged file set aside).
struct NetworkTotalsResult final {
    bool ok = false;
    std::string message;

    static NetworkTotalsResult Success(std::string notice = {}) {
        return {true, std::move(notice)};
    }
    static NetworkTotalsResult Failure(std::string why) { return {false, std::move(why)}; }
};
