#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <string>

#include "storage/DataPlan.h"
#include "storage/PlanStatus.h"

// Runs the command a plan asks for when its allowance is reached: the user's own line, through
// the user's shell (/bin/sh -c, as a desktop's "run command" does), from the home folder,
// detached from Ratewick so that it may outlive it. What it may want to know comes in the
// environment, never spliced into the line, so that no profile name can change what it runs:
//   RATEWICK_PROFILE          the profile's name
//   RATEWICK_ALLOWANCE_BYTES  the plan's allowance, in bytes
//   RATEWICK_USED_BYTES       used in the period so far, in whole bytes
//   RATEWICK_COUNTED          "both" or "down": what the plan counts
//   RATEWICK_PERIOD_FIRST     the period's first day, YYYY-MM-DD
//   RATEWICK_PERIOD_LAST      its last day
class AllowanceCommand final {
  public:
    // `base`: the environment the command starts from (Ratewick's own, in the program).
    static QProcessEnvironment Environment(const QProcessEnvironment& base,
                                           const std::string& profileName, const DataPlan& plan,
                                           const PlanStatus& status);
    // Starts the plan's command; false with `why` (the system's words) when it could not be
    // started. What the command itself does or returns is its own affair.
    static bool Run(const std::string& profileName, const DataPlan& plan, const PlanStatus& status,
                    QString& why);
};
