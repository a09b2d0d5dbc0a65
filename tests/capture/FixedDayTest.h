#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "storage/DayClock.h"
#include "storage/Profile.h"

// Matching tests run on a fixed day in UTC, so that what a match adds lands in one known cell.
class FixedDayTest : public testing::Test {
  protected:
    // 15 June 2005, 12:00 UTC: day cell [5][14].
    static std::time_t FixedNow() { return 1118836800; }

    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        DayClock::SetForTesting(&FixedNow);
    }
    void TearDown() override { DayClock::SetForTesting(nullptr); }

    static YearHistory::Cell Today(const Profile& profile) {
        for (const YearHistory& history : profile.years) {
            if (history.year == 2005) {
                return history.cells[5][14];
            }
        }
        return {};
    }
};
