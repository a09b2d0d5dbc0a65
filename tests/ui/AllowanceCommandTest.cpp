#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "ui/AllowanceCommand.h"

namespace {

DataPlan PlanWith(const std::string& command) {
    DataPlan plan;
    plan.limitBytes = 15'000'000'000ULL;
    plan.counted = DataPlan::Counted::Down;
    plan.atAllowance = DataPlan::AtAllowance::RunCommand;
    plan.allowanceCommand = command;
    return plan;
}

PlanStatus UsedUp() {
    PlanStatus status;
    status.first = CalendarDay{2026, 12, 14};
    status.last = CalendarDay{2027, 1, 13};
    status.usedBytes = 15'000'000'123.7;
    return status;
}

// The command learns the profile and the figures from its environment, never from its own
// text: a profile name made of shell syntax is only a value, and runs nothing.
TEST(AllowanceCommand, FiguresArriveInTheEnvironmentAndANameRunsNothing) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const std::string name = "Phone $(touch pwned); `touch pwned` \"' & x";
    const QString out = directory.filePath(QStringLiteral("env"));
    // Only the variables given here: the test's own environment may hold others of the name.
    const std::string path = out.toStdString();
    const DataPlan plan =
        PlanWith("env | grep -E "
                 "'^RATEWICK_(PROFILE|ALLOWANCE_BYTES|USED_BYTES|COUNTED|PERIOD_(FIRST|LAST))=' "
                 "| LC_ALL=C sort > '" +
                 path + ".part' && mv '" + path + ".part' '" + path + "'");
    QString why;
    ASSERT_TRUE(AllowanceCommand::Run(name, plan, UsedUp(), why)) << why.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(out); }, 10000));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), "RATEWICK_ALLOWANCE_BYTES=15000000000\n"
                                            "RATEWICK_COUNTED=down\n"
                                            "RATEWICK_PERIOD_FIRST=2026-12-14\n"
                                            "RATEWICK_PERIOD_LAST=2027-01-13\n"
                                            "RATEWICK_PROFILE=" +
                                                name +
                                                "\n"
                                                "RATEWICK_USED_BYTES=15000000123\n");
    EXPECT_FALSE(QFile::exists(directory.filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFile::exists(QDir::home().filePath(QStringLiteral("pwned"))));
}

} // namespace
