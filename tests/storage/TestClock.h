#pragma once

#include <cstdlib>
#include <ctime>

// A clock the tests set by hand (DayClock::SetForTesting(&TestClock::FixedNow)), and the time
// zone they read it in.
namespace TestClock {

// Seconds since the epoch that FixedNow gives.
inline std::time_t fixedNow = 0;
inline std::time_t FixedNow() {
    return fixedNow;
}

inline std::time_t Utc(int year, int month, int day, int hour = 12, int minute = 0,
                       int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Noon of a day in the local time zone.
inline std::time_t LocalNoon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

inline void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

} // namespace TestClock
