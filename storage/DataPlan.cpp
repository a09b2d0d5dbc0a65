#include "DataPlan.h"

bool DataPlan::IsValid() const {
    if (limitBytes == 0 || warnPercent < 1 || warnPercent > 99) {
        return false;
    }
    if (usedBefore > 0 && !usedPeriodStart.IsValid()) {
        return false;
    }
    switch (period) {
    case Period::Month:
        return startDay >= 1 && startDay <= 31;
    case Period::Days:
        return lengthDays >= 1 && lengthDays <= 3660 && firstStart.IsValid();
    }
    return false;
}
