#include "ui/CMainDlg.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <QLoggingCategory>
#include <QStringList>

#include "apptotals/AppBreakdown.h"
#include "apptotals/AppTotalsSource.h"
#include "ui/AllowanceCommand.h"
#include "ui/PlanTexts.h"
#include "ui/TrayShell.h"

namespace {
// The plan-notices file: what could not be read or written (a warning may then come twice);
// for developers, every check (QT_LOGGING_RULES="ratewick.plans.debug=true").
Q_LOGGING_CATEGORY(lcPlans, "ratewick.plans", QtWarningMsg)

// What one check needs of a profile with a plan, taken under the profile lock.
struct PlanView final {
    std::string name;
    DataPlan plan;
    PlanStatus status;
    std::int64_t uncountedSeconds = 0; // of the period up to now, Ratewick not running
    MeteredAtAllowance::Binding binding;
};
} // namespace

void CMainDlg::LoadPlanNotices() {
    if (!planNoticesPathSet) {
        planNoticesPath = PlanNotices::DefaultPath();
    }
    if (planNoticesPath.empty()) {
        qCWarning(lcPlans, "no place for the plan-notices file (neither XDG_STATE_HOME nor HOME "
                           "is set): warnings may repeat after a restart");
        return;
    }
    std::string reason;
    if (!planNotices.Load(planNoticesPath, reason)) {
        qCWarning(lcPlans,
                  "the plan-notices file could not be read (warnings already sent may "
                  "come again): %s",
                  reason.c_str());
    }
}

void CMainDlg::CheckPlans() {
    const std::optional<CalendarDay> today = CalendarDay::Today();
    if (!today) {
        return;
    }
    std::vector<PlanView> views;
    profiles.Read([&](const std::vector<Profile>& list) {
        for (const Profile& profile : list) {
            if (profile.plan && profile.plan->IsValid()) {
                views.push_back({profile.name, *profile.plan,
                                 PlanStatus::On(*profile.plan, profile.years, *today), 0,
                                 MeteredAtAllowance::Binding::Of(profile)});
            }
        }
    });

    const PlanGaps gaps = CurrentGaps();
    for (PlanView& view : views) {
        view.uncountedSeconds = gaps.InPeriod(view.status.first);
    }
    qCDebug(lcPlans) << "plans checked:" << views.size();

    // Whichever profile is selected, the tray shows the plans nearest their limits: a line
    // each for up to kTipPlans of them, nearest first, and the nearest one's bar.
    std::vector<const PlanView*> nearest;
    for (const PlanView& view : views) {
        nearest.push_back(&view);
    }
    const auto used = [](const PlanView* view) {
        return view->status.usedBytes / static_cast<double>(view->plan.limitBytes);
    };
    std::stable_sort(nearest.begin(), nearest.end(),
                     [&](const PlanView* a, const PlanView* b) { return used(a) > used(b); });
    QStringList tipLines;
    for (std::size_t i = 0; i < nearest.size() && i < kTipPlans; ++i) {
        const std::vector<NetworkIdentity> on = MeteredAtAllowance::NetworksOf(
            nearest[i]->binding, currentNetworks, MeteredAtAllowance::InterfaceHolding);
        const bool metered = std::any_of(on.begin(), on.end(), [](const NetworkIdentity& network) {
            return network.IsMetered();
        });
        tipLines << PlanTexts::TipLine(nearest[i]->name, nearest[i]->plan, nearest[i]->status,
                                       nearest[i]->uncountedSeconds, metered);
    }
    std::optional<PlanIcon::State> state;
    if (!nearest.empty()) {
        state = PlanIcon::StateOf(nearest.front()->status.usedBytes, nearest.front()->plan);
    }
    const QString tipLine = tipLines.join(QLatin1Char('\n'));
    ShowPlan(tipLine, state);

    if (!meteredActions && !planNoticesPath.empty()) {
        // Made at the first check (after the plan notices' path is settled), read once.
        const std::size_t slash = planNoticesPath.rfind('/');
        meteredActions = std::make_unique<MeteredAtAllowance>(
            networkManagerBus,
            (slash == std::string::npos ? std::string() : planNoticesPath.substr(0, slash + 1)) +
                "metered-marks");
        std::string reason;
        if (!meteredActions->Load(reason)) {
            qCWarning(lcPlans,
                      "the metered-marks file could not be read (a network marked metered "
                      "may stay so): %s",
                      reason.c_str());
        }
    }
    if (meteredActions) {
        // What was marked metered for a period now over, a plan or action gone or a profile
        // removed is set back.
        std::vector<MeteredAtAllowance::PlanNow> plansNow;
        for (const PlanView& view : views) {
            plansNow.push_back({view.name,
                                view.plan.atAllowance == DataPlan::AtAllowance::MarkMetered,
                                view.status.first});
        }
        meteredActions->Undo(plansNow);
    }

    bool changed = false;
    // A profile removed, or its plan taken away: a plan set again later starts afresh.
    std::set<std::string> withPlan;
    for (const PlanView& view : views) {
        withPlan.insert(view.name);
    }
    for (auto it = planNotices.sent.begin(); it != planNotices.sent.end();) {
        const std::string name = it->first;
        ++it;
        if (withPlan.count(name) == 0) {
            planNotices.Forget(name);
            changed = true;
        }
    }
    for (const PlanView& view : views) {
        const std::vector<PlanNotices::Kind> due =
            planNotices.Due(view.name, view.plan, view.status);
        const std::vector<AppTotal> top =
            due.empty() ? std::vector<AppTotal>{} : TopApps(view.name, view.plan, view.status);
        for (const PlanNotices::Kind kind : due) {
            QString body = PlanTexts::NoticeBody(kind, view.plan, view.status, *today, top);
            // Once per period, as the notice: Due has marked it sent.
            if (kind == PlanNotices::Kind::Allowance &&
                view.plan.atAllowance == DataPlan::AtAllowance::RunCommand) {
                QString why;
                body += AllowanceCommand::Run(view.name, view.plan, view.status, why)
                            ? tr("\nYour command was started.")
                            : tr("\nYour command could not be started: %1.").arg(why);
            }
            const QString summary = PlanTexts::NoticeSummary(kind, view.name, view.plan);
            const DesktopNotifier::Urgency urgency = kind == PlanNotices::Kind::Allowance
                                                         ? DesktopNotifier::Urgency::Critical
                                                         : DesktopNotifier::Urgency::Normal;
            const auto send = [this, summary, urgency](const QString& text) {
                notifier.Send(
                    summary, text,
                    [this](const QString& summary, const QString& body) {
                        return inTray && tray && tray->ShowMessage(kTrayIconId, summary, body);
                    },
                    urgency);
            };
            if (kind == PlanNotices::Kind::Allowance && meteredActions &&
                view.plan.atAllowance == DataPlan::AtAllowance::MarkMetered) {
                // The notice waits for NetworkManager's answers, so that it says what changed.
                meteredActions->Mark(
                    view.name, view.status.first,
                    MeteredAtAllowance::ConnectionsOf(view.binding, currentNetworks,
                                                      MeteredAtAllowance::InterfaceHolding),
                    [send, body](const QString& said) { send(body + QLatin1Char('\n') + said); });
                continue;
            }
            send(body);
        }
        changed = changed || !due.empty();
    }
    if (!changed || planNoticesPath.empty()) {
        return;
    }
    // Saved at once, so that a crash right after a notice does not send it again.
    std::string reason;
    if (!planNotices.Save(planNoticesPath, reason) && !planNoticesSaveWarned) {
        planNoticesSaveWarned = true;
        qCWarning(lcPlans,
                  "the plan-notices file could not be written (a warning may come "
                  "again after a restart): %s",
                  reason.c_str());
    }
}

std::vector<AppTotal> CMainDlg::TopApps(const std::string& profile, const DataPlan& plan,
                                        const PlanStatus& status) {
    AppTotalsSource* source = capture ? capture->AppTotals() : nullptr;
    std::vector<AppDayRow> rows;
    if (source == nullptr || !source->DayRows(profile, status.first, status.last, rows)) {
        return {};
    }
    std::vector<AppTotal> totals = AppBreakdown::Sum(rows);
    if (plan.counted == DataPlan::Counted::Down) {
        for (AppTotal& total : totals) {
            total.upload = 0;
        }
    }
    // No profile figure: Unattributed is left out, the rest sorted largest first.
    AppBreakdown::Complete(totals, 0, 0);
    return AppBreakdown::Top(totals, PlanTexts::kTopApps);
}

void CMainDlg::ShowPlan(const QString& tipLine, std::optional<PlanIcon::State> state) {
    const bool tipChanged = tipLine != planTipLine;
    planTipLine = tipLine;
    if (state != shownPlanState) {
        shownPlanState = state;
        trayPicture = state ? PlanIcon::Draw(icon, *state) : icon;
        if (inTray) {
            tray->SetIcon(kTrayIconId, trayPicture);
        }
    }
    if (tipChanged && inTray) {
        if (currentShown) {
            UpdateTrayTip(shownCurrent[0], shownCurrent[1]);
        } else {
            tray->Modify(kTrayIconId, TrayTip(QStringLiteral("Ratewick")));
        }
    }
}
