#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QDialog>
#include <QIcon>
#include <QRect>
#include <QTimer>

#include "apptotals/AppTotal.h"
#include "capture/NetworkBinding.h"
#include "storage/CountingSpans.h"
#include "storage/PlanNotices.h"
#include "storage/PlanStatus.h"
#include "storage/ProfileStore.h"
#include "storage/XmlReader.h"
#include "ui/AboutDlg.h"
#include "ui/CHistoryDlg.h"
#include "ui/CaptureControl.h"
#include "ui/DesktopNotifier.h"
#include "ui/DisplaySettings.h"
#include "ui/MeteredAtAllowance.h"
#include "ui/OptionsDlg.h"
#include "ui/PlanIcon.h"
#include "ui/RateGraph.h"
#include "ui/SettingsFile.h"
#include "ui/TrayShell.h"

class AppsWindow;
class QComboBox;
class QEventLoop;
class QFrame;
class QLabel;
class QMenuBar;

// The program's only top-level window (resource 102 under menu 134): the four rate groups, the
// profile selector, the rate graph and the tray icon. It owns everything else: the capture side
// (the rate meter and the capture of the host's addresses), the XML library's lifetime,
// the profiles, the graph and the three secondary dialogs, which it runs modally on demand.
//
// Threads: everything here runs on the UI thread except OnRatePass and OnRateSample (the rate
// meter's thread). Rate results reach the window as queued calls, so the rate meter's thread never
// waits for the UI thread and the UI thread may join it.
class CMainDlg final : public QDialog {
    Q_OBJECT
  public:
    // Window message numbers that the handlers keep.
    static constexpr int kSizeRestored = 0;
    static constexpr int kSizeMinimized = 1;
    static constexpr int kTrayIconId = 130;

    // `capture` and `tray` are owned; `profileDirectory` is where the profile files live.
    CMainDlg(std::unique_ptr<CaptureControl> capture, std::unique_ptr<TrayShell> tray,
             std::string profileDirectory = "profiles/");
    // Saves the profiles first, then stops the listeners, joins the rate meter and releases
    // what the log-off path has not released already.
    ~CMainDlg() override;

    // Start-up and shut-down.
    // Icon, graph drawing objects, profiles, selector, rate meter, the capture.
    // False when the capture could not start (the error was shown and a quit request posted).
    // The window title and the tray tip say when the capture is not counting (stalled,
    // restarting or stopped).
    void ShowCaptureState(CaptureControl::State state);
    // What the title and the tip say of `state`; empty while it counts.
    static QString CaptureStateText(CaptureControl::State state);
    bool OnInitDialog();
    // The window's modal run, which is the process's one run: initialises the window, shows it
    // and runs until a quit request, the close box or a done().
    int exec() override;
    // Started at login (--tray): the run starts with the window minimised, which puts it in
    // the tray, or leaves it minimised where there is no tray. Counting starts as always.
    void SetStartInTray(bool inTrayAtStart) { startInTray = inTrayAtStart; }
    // Where the unit, graph length, window place and tray state are kept between runs
    // (SettingsFile::DefaultPath() for the program); empty, the default, keeps nothing. Read
    // by OnInitDialog, so set before exec().
    void SetSettingsFile(const QString& path) { settingsFile = SettingsFile(path); }
    // Where the record of when Ratewick was counting is kept (CountingSpans); empty, the
    // default, keeps none and says nothing of gaps. Before OnInitDialog.
    void SetCountingRecord(std::string path) { countingSpansPath = std::move(path); }
    // Whether a window of `size` at `place` (client area's top-left) could be reached on one
    // of `screens`: a strip of its top lies on one of them.
    static bool PlaceIsOnAScreen(QPoint place, QSize size, const QList<QRect>& screens);
    // Ends the modal run with `exitCode` once the current event has been handled.
    void PostQuit(int exitCode);
    // Saves every profile now, as the periodic save does; a file that could not be written is
    // shown to the user after this returns (so the caller may answer first). True when every
    // file was written. A report run beside the window asks for this.
    bool SaveNow();
    // The networks the host is on now (`current`, each with its interface) and those it has
    // met (`known`, with their names), at the start and whenever either changes: the profiles
    // bound to a network follow it (NetworkBinding::Follow), the Options window offers the
    // networks, and the profile selector names each profile's network.
    void SetNetworks(std::span<const NetworkIdentity> current,
                     std::span<const KnownNetworks::Entry> known);
    // Log-off or shutdown: saves, stops and releases, once. True: the session may end.
    bool OnQueryEndSession();
    // The session is ending (the session manager asks, or a termination signal came): the
    // log-off path, then every secondary dialog, message box and menu is closed and the modal
    // run ends. Only the first request does anything; later ones find the work done.
    void OnEndSession();
    // The process is ending without the modal run having ended (the toolkit gave up on a lost
    // display connection and called exit()): the log-off path, so that the counts since the
    // last save are written. Safe to call when the log-off path has already run.
    void OnProcessExit();

    // Rates and commands.
    // A pass of the rate meter (its thread): its four figures, in the meter's order.
    void OnRatePass(const RateSample& sample);
    // One figure of a pass (the meter's thread). Kinds 0 to 3 (RateKind); anything else is
    // ignored.
    void OnRateSample(std::int8_t kind, float first, float second);
    void SetUnitLabels(const QString& text);
    void OnOptions();
    // What the Options command does once the Options window has closed, after OK or Cancel.
    void OnOptionsClosed(std::uint32_t oldDivisor, std::uint32_t oldGraphHistory);
    void OnSelChangeProfile();
    void OnAbout();
    void OnHistory();
    // The period's top applications for a plan notice (what the plan counts of them); none
    // without per-application totals.
    std::vector<AppTotal> TopApps(const std::string& profile, const DataPlan& plan,
                                  const PlanStatus& status);
    // View -> Applications: the Applications window on the selected profile (not modal).
    void OnApplications();
    void OnManual();
    // The installed HTML manual, beside the installed program: <prefix>/share/doc/ratewick/.
    static QString ManualPath();
    // The manual Help -> Manual opens: the installed one, or in a build run from its source
    // tree the tree's own; empty when there is neither.
    static QString ManualToOpen();
    void OnExit();
    // The unit text of a legal divisor, or an empty string.
    static QString UnitText(std::uint32_t rateDivisor);

    // Graph: draws it and copies it onto control 1037.
    void OnPaint();

    // Tray.
    void SetTrayMode(bool toTray);
    void UpdateTrayTip(float down, float up);
    void OnSize(int sizeType);
    void OnTrayNotify(int iconId, TrayShell::Action action);

    // Data plans.
    // Where every plan stands now: the tray's tip has a line for each of the kTipPlans plans
    // nearest their limits and the icon the nearest one's bar, whichever profile is selected,
    // and every profile with a plan sends the notices now due (once per level and period,
    // remembered in the plan-notices file). Runs after counting (a few seconds after the rates
    // last changed, so an idle network costs nothing), at every periodic save (the day turns
    // over while idle) and after Options.
    void CheckPlans();
    // The plan-notices file; tests point it into a folder of their own. Before OnInitDialog.
    // The metered marks (MeteredAtAllowance) are kept beside it, in "metered-marks".
    void SetPlanNoticesPathForTesting(std::string path) {
        planNoticesPath = std::move(path);
        planNoticesPathSet = true;
    }
    // NetworkManager's bus for the metered marks (empty, the default: the system bus). Before
    // OnInitDialog.
    void SetNetworkManagerBusForTesting(QString address) { networkManagerBus = std::move(address); }
    // What marks networks metered at the allowance and undoes it; null before the first
    // CheckPlans.
    MeteredAtAllowance* MeteredActions() const { return meteredActions.get(); }
    // The delay from a change of the rates to the plan check (milliseconds).
    static constexpr int kPlanCheckDelayMs = 3000;
    // Plans the tray's tip lists at most, nearest their limits first.
    static constexpr std::size_t kTipPlans = 3;
    void SetPlanCheckDelayForTesting(int milliseconds) { planCheckTimer.setInterval(milliseconds); }
    // The tray's picture: the application icon, or it with the selected plan's bar.
    const QIcon& TrayIconShown() const { return trayPicture; }

    // Runs a secondary dialog; tests replace QDialog::exec with a non-blocking stand-in.
    using ModalRunner = std::function<int(QDialog&)>;
    void SetModalRunnerForTesting(ModalRunner runner) { modalRunner = std::move(runner); }
    // The periodic save runs every 5 minutes; tests shorten it.
    void SetSaveIntervalForTesting(int milliseconds) { saveTimer.setInterval(milliseconds); }

    // The client area built from resource 102 (401 x 302 px); graphRect is in its coordinates.
    QWidget* Client() const { return client; }

    DisplaySettings displaySettings;
    ProfileStore profiles;
    RateGraph graph;
    // True while the window is hidden and represented by the tray icon. Written on the UI
    // thread.
    std::atomic<bool> inTray{false};
    // Invalidated after each graph sample.
    const QRect graphRect{QPoint(0, 195), QPoint(400, 301)};

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void done(int result) override;

  private:
    void BuildMenu();
    // Takes the kept settings read at the start: unit, graph length, place, tray.
    void ApplyKeptSettings(const KeptSettings& kept);
    // Writes the settings when they differ from what was last read or written.
    void KeepSettings();
    void FillProfileSelector();
    // Saves every profile, and what the applications counted (SaveAppTotals); the files that
    // could not be written are returned, not yet shown. `last`: the program's last save.
    std::vector<ProfileSaveFailure> SaveAllProfiles(bool last = false);
    // Saves the per-application totals; a failure is shown once per run, or at the end goes
    // to stderr and is kept for the next start like a failed profile save.
    void SaveAppTotals(bool last);
    // Shows `message` in an error box once the event loop runs; nothing when empty.
    void ShowLater(const std::string& message);
    // The Profiles page's hooks around its changes of the profile list.
    void WatchProfileListChanges();
    // Where the profiles directory lies: the data directory of the per-application totals.
    std::string DataDirectory() const;
    // Tells the user about failed saves, once per run: a later failure adds nothing new to
    // what they must do, and every save tries again anyway.
    void ShowSaveFailures(const std::vector<ProfileSaveFailure>& failures);
    // The failures of the last save, made while the program ends: no box may hold the process
    // then, so they go to stderr and are kept for the next start (EndNote), unless this run
    // has already shown a failed save.
    void KeepEndSaveFailures(const std::vector<ProfileSaveFailure>& failures);
    // What the start must tell: unreadable files, a profiles folder that cannot be written, and
    // the failures of the last run's end; empty when nothing.
    QString StartProblems();
    // Sizes the value and unit labels for the widest figure of the current unit.
    void LayOutRateLabels();
    // Before the last save: what the capture still holds is counted (unless it has stopped).
    void FinishCapture();
    // Stops the listeners and joins the meter, once.
    void StopCapture();
    void InvalidateGraph();
    // Sets the graph control's WA_OpaquePaintEvent while the graph covers it.
    void MarkGraphOpaque();
    int RunModal(QDialog& dialog);
    // Closes the open menu, every secondary dialog and message box (nested ones included),
    // as Cancel would.
    void CloseSecondaryWindows();
    void ShowRateSample(std::int8_t kind, float first, float second, bool graphChanged);
    // Shows the samples the meter's thread left in pendingRates.
    void ShowPendingRates();
    // The tip for `firstLines` (the name, or the name and the rates), with the plan's line.
    QString TrayTip(const QString& firstLines) const;
    // Reads the plan-notices file once, at start.
    void LoadPlanNotices();
    // The counting record: read at the start, this run's span added and written at the start,
    // at every periodic save and at the end (so a crash loses at most a save interval of it).
    void StartCountingRecord();
    void RecordCounting();
    // The plans' gaps as of now, this run's span counted up to now.
    PlanGaps CurrentGaps();
    // Asks once whether to start at login, unless it already does or the question was
    // answered before; yes writes the autostart entry, either answer is kept in the settings.
    void OfferStartAtLogin();
    // Shows `tip`'s plan line and `state`'s picture (none: the application icon as it is).
    void ShowPlan(const QString& tipLine, std::optional<PlanIcon::State> state);

    // Rate samples on their way from the meter's thread to the UI thread: the kinds of one pass
    // travel in one queued call, so the UI thread wakes once a second, not once per kind.
    struct PendingRates {
        std::array<std::array<float, 2>, 4> values{}; // by kind: download, upload
        std::uint8_t kinds = 0;                       // bit k: kind k waits to be shown
        bool graphChanged = false;
    };
    // Guards pendingRates and postedRates; taken alone, never while another lock is held.
    std::mutex pendingLock;
    PendingRates pendingRates;
    // What was last handed to the UI thread, by kind: a pass that changes nothing shown (an
    // idle network) does not wake the UI thread at all.
    PendingRates postedRates;
    // UI thread only: the current rates last shown (for the tray's tip when the window goes to
    // the tray between passes).
    std::array<float, 2> shownCurrent{};
    // The window's own title, and what the capture is doing (UI thread).
    QString caption;
    CaptureControl::State captureState = CaptureControl::State::Reporting;
    bool currentShown = false;

    std::unique_ptr<CaptureControl> capture;
    std::unique_ptr<TrayShell> tray;
    const std::string profileDirectory;
    // Keeps the XML library initialised from construction to destruction.
    XmlReader xmlReader;

    QMenuBar* menuBar = nullptr;
    QWidget* client = nullptr;
    QComboBox* profileCombo = nullptr;
    // The networks as SetNetworks last told them.
    std::vector<NetworkBinding::Choice> networkChoices;
    std::vector<NetworkIdentity> currentNetworks;
    QFrame* graphCtrl = nullptr;
    // Value labels by kind: download, then upload.
    std::array<std::array<QLabel*, 2>, 4> valueLabels{};
    std::array<QLabel*, 8> unitLabels{};
    // The resource's places of each value label and its unit label, in unit-label order.
    std::array<std::array<QRect, 2>, 8> designRects{};

    CHistoryDlg historyDlg;
    AppsWindow* appsWindow = nullptr; // made on first use; owned through Qt's parent ownership
    OptionsDlg optionsDlg;
    AboutDlg aboutDlg;
    QIcon icon;
    // Saves every profile every 5 minutes, so that a crash loses at most that much counting.
    QTimer saveTimer;

    // Plans: which warnings were sent (loaded at start, saved after each one sent), where that
    // is kept, and whether a failed save was already reported (once a run: a warning may then
    // come twice, nothing else is lost).
    PlanNotices planNotices;
    std::string planNoticesPath;
    bool planNoticesPathSet = false;
    bool planNoticesSaveWarned = false;
    // Made at the first plan check, beside the plan notices' file.
    std::unique_ptr<MeteredAtAllowance> meteredActions;
    QString networkManagerBus;
    // Single shot, started by a change of the rates while not already running.
    QTimer planCheckTimer;
    // When this run was counting: the record, its file, this run's first second (0 until the
    // record is started) and whether a failed write was already logged (once a run).
    CountingSpans countingSpans;
    std::string countingSpansPath;
    std::int64_t countingFrom = 0;
    bool countingSaveWarned = false;
    // The start-at-login question was answered, this run or before.
    bool startAtLoginOffered = false;
    // The selected profile's plan line of the tip (empty: no plan, the tip as without plans)
    // and the picture its state gave (none: the application icon).
    QString planTipLine;
    std::optional<PlanIcon::State> shownPlanState;
    QIcon trayPicture;
    DesktopNotifier notifier{this};

    // The modal run in progress, if any.
    QEventLoop* runLoop = nullptr;
    bool captureStopped = false;
    // A failed save has been shown in an "Error" box this run.
    bool saveFailureShown = false;
    // Set by the first end-of-session request; the modal run does not start (or ends) once set.
    bool sessionEnding = false;
    bool startInTray = false;
    ModalRunner modalRunner;
    SettingsFile settingsFile;
    // What the settings file holds as far as this run knows (read at the start, then written).
    KeptSettings keptSettings;
    // The client area's place as last seen while the window was shown (or as restored at the
    // start); none while a window that went straight to the tray has had no place this run, and the
    // run before's is kept then. Only a shown window's place counts: hidden in the tray, the
    // window manager has let go of the window and its position no longer says where the frame
    // was.
    std::optional<QPoint> shownPlace;
};
