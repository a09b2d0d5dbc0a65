/*
 * Turns a plan's state into a detached shell command with its facts in the environment. Run builds
 * the process, asks Environment for a copy of Ratewick's own environment with the RATEWICK_
 * entries laid over it, and reports only whether the process started.
 */
#include "ui/AllowanceCommand.h"

#include <QDir>
#include <QProcess>

#include <cmath>

QProcessEnvironment AllowanceCommand::Environment(const QProcessEnvironment& base,
                                                  const std::string& profileName,
                                                  const DataPlan& plan, const PlanStatus& status) {
    QProcessEnvironment environment = base;
    environment.insert(QStringLiteral("RATEWICK_PROFILE"), QString::fromStdString(profileName));
    environment.insert(QStringLiteral("RATEWICK_ALLOWANCE_BYTES"),
                       QString::number(plan.limitBytes));
    // The count is a double, so it is cut down to whole bytes and held at zero or above before it
    // becomes an integer: 1999.7 gives "1999", -3.0 gives "0".
    environment.insert(QStringLiteral("RATEWICK_USED_BYTES"),
                       QString::number(static_cast<qulonglong>(
                           std::llround(std::max(0.0, std::floor(status.usedBytes))))));
    environment.insert(QStringLiteral("RATEWICK_COUNTED"), plan.counted == DataPlan::Counted::Down
                                                               ? QStringLiteral("down")
                                                               : QStringLiteral("both"));
    environment.insert(QStringLiteral("RATEWICK_PERIOD_FIRST"),
                       QString::fromStdString(status.first.Iso()));
    environment.insert(QStringLiteral("RATEWICK_PERIOD_LAST"),
                       QString::fromStdString(status.last.Iso()));
    return environment;
}

bool AllowanceCommand::Run(const std::string& profileName, const DataPlan& plan,
                           const PlanStatus& status, QString& why) {
    QProcess process;
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), QString::fromStdString(plan.allowanceCommand)});
    process.setWorkingDirectory(QDir::homePath());
    process.setProcessEnvironment(
        Environment(QProcessEnvironment::systemEnvironment(), profileName, plan, status));
    // A command that reads its input gets end of file at once instead of waiting for somebody to
    // type.
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    // The member call is the one that uses the folder, environment and input set above. True means
    // that the shell started; a line the shell then fails to run still counts as started.
    if (!process.startDetached(&pid)) {
        why = process.errorString();
        return false;
    }
    return true;
}
