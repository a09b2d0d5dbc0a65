#pragma once

#include <string>
#include <utility>

// The outcome of one call to the application totals store. `message` is a sentence the window
// can show as it is: why the call failed when `ok` is false; when `ok` is true it is empty,
// except after an open that had something to say once (a damaged file set aside).
struct AppTotalsResult final {
    bool ok = false;
    std::string message;

    static AppTotalsResult Success(std::string notice = {}) { return {true, std::move(notice)}; }
    static AppTotalsResult Failure(std::string why) { return {false, std::move(why)}; }
};
