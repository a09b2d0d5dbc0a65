#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "capture/NetworkBinding.h"

class CurrentNetworks;
class HostLookup;
class NetSocket;
class QPushButton;
class Profile;
class ProfileStore;
class QComboBox;
class QLineEdit;
class QListWidget;

// The "Profiles" page of the Options window (resource 136): adds and removes profiles, binds
// a profile to one of the host's addresses and edits its IP and port filters. Every change is
// made at once on the shared profile set under its lock, so the capture matches against it
// from the next packet on. The profile named "Default" cannot be removed and its filters cannot
// be edited here; only its address (and its data plan) can change.
//
// A filter entry typed with a leading "!" leaves its far ends or ports out (include false) and
// is listed as typed; an IP entry of that kind goes in front of an entry that would otherwise
// always decide first for it. The address list goes on with "All addresses", which binds a profile
// to every address the computer holds (the profile's ip is then "*"), and ends with the networks
// (`networks`, those the host is on now first), each of which binds a profile to whatever
// addresses the computer holds on that network while it is connected to it.
class OptionsProfile final : public QWidget {
    Q_OBJECT
  public:
    explicit OptionsProfile(QWidget* parent = nullptr);
    ~OptionsProfile() override;

    // Lists the host's addresses and the profiles afresh and shows the first profile; run at
    // every opening of the Options window.
    bool OnInitDialog();
    // Shows the selected profile's filters and selects its address.
    void RefreshProfileLists();

    void OnSelChangeLocalAddress();
    void OnAddIpFilter();
    void OnRemoveIpFilter();
    void OnAddPort();
    void OnRemovePort();
    void OnAddProfile();
    // Asks, then takes the profile out with its files (ProfileStore::RemoveProfile).
    void OnRemoveProfile();
    // "Plan...": edits the selected profile's data plan in a modal window; OK there stores it.
    void OnPlan();
    // "Local networks": puts the entries that leave the local networks out in front of the
    // selected profile's IP filters, skipping those it already lists.
    void OnAddLocalNetworks();
    // "Rename network...": asks for the selected fallback network's own name and saves it
    // through `currentNetworks`; an empty name or one with a line break or tab is refused with
    // kBadNetworkName and changes nothing.
    void OnRenameNetwork();
    // Whether the address list's selected entry is a network known by its gateway alone (one
    // of `currentNetworks`' KnownEntries), which the user may name; false without
    // `currentNetworks`.
    bool SelectedNetworkRenamable() const;

    static constexpr const char* kRenameNetworkTitle = "Rename network";
    static constexpr const char* kRenameNetworkLabel = "Name of the network:";
    static constexpr const char* kBadNetworkName =
        "A network's name cannot be empty or hold a line break or tab";

    static constexpr const char* kUnknownAddress = "Unknown or invalid IP address";
    // A host name (%1) the resolver did not answer for, or not within kLookupLimit.
    static constexpr const char* kUnresolvedName = "The name \"%1\" could not be resolved";
    static constexpr std::chrono::milliseconds kLookupLimit{4000};
    // The tip of a "!" entry put in front of the entry (%1) that would otherwise decide first
    // for every far end it fits, so that it would never apply at the end of the list.
    static constexpr const char* kPutInFront =
        "Put in front of \"%1\", which would otherwise decide first for all it fits";
    static constexpr const char* kInvalidPort = "Invalid port number";
    static constexpr const char* kProfileExists = "Profile with that name already exists";
    // A name a profile file could not carry back byte for byte (control characters other than
    // tab, CR and LF; U+FFFE, U+FFFF): refused at Add, so no such profile is ever saved.
    static constexpr const char* kUnsaveableName =
        "Profile name contains characters that cannot be saved";
    static constexpr const char* kCannotDeleteDefault = "Cannot delete default profile";
    // Remove asks first (%1 the name, %2 the days with traffic, %3 "day" or "days"); its file
    // goes to the Trash, or to "removed/" beside the profiles directory where there is none.
    static constexpr const char* kRemoveQuestion =
        "Remove the profile \"%1\"? Its history of %2 %3 goes to the Trash.";
    static constexpr const char* kRemoveWithoutHistory =
        "Remove the profile \"%1\"? It has no history yet.";
    static constexpr const char* kRemoveFailed =
        "The file of the profile \"%1\" could not be moved to the Trash: %2. The profile is "
        "kept.";
    // The address list's last entry and the address it stands for.
    static constexpr const char* kAllAddresses = "All addresses";
    static constexpr const char* kAllAddressesIp = "*";
    // A network's entry in the address list (%1 its name), and that of one the host is not on
    // now.
    static constexpr const char* kNetworkEntry = "Network: %1";
    static constexpr const char* kAbsentNetworkEntry = "Network: %1 (not connected)";
    // A network the host is on now that NetworkManager counts metered.
    static constexpr const char* kMeteredNetworkEntry = "Network: %1 (metered)";

    // The networks a profile may be bound to, as the program last told them (NetworkBinding::
    // Choices); read at every opening and when a profile is bound. A network a profile is bound
    // to that is not among them is listed by its id, not connected.
    std::vector<NetworkBinding::Choice> networks;
    // Where fallback networks are renamed (CaptureControl::Networks()); not owned, null when
    // the program does not follow networks (then nothing is renamable).
    CurrentNetworks* currentNetworks = nullptr;

    // The host's addresses and host-name lookups. Shared with the lookup threads, which may
    // outlive the page; replaceable so that tests can answer for the host (a derived NetSocket
    // overriding LocalAddresses and AddressOf, which then runs on a thread of its own).
    std::shared_ptr<NetSocket> nameService;
    // How long Add waits for a host name before it says the name could not be resolved.
    std::chrono::milliseconds lookupLimit = kLookupLimit;
    // Gives a running lookup up (its answer is dropped) and gives the page back; the Options
    // window does this when it closes.
    void CancelLookup();
    // The shared profile set; not owned. Set by the Options window before every opening.
    ProfileStore* profiles = nullptr;
    // Set by the main window for what is kept by profile position (the per-application
    // totals). `beforeListChange` runs under the store's lock with the list as it stands just
    // before a profile is added or removed; `afterListChange` after the change, with the
    // removed profile's name (empty after an add).
    std::function<void(const std::vector<Profile>& list)> beforeListChange;
    std::function<void(const std::string& removed)> afterListChange;

  signals:
    // The address list's selection changed; `renamable` as SelectedNetworkRenamable.
    void NetworkSelected(bool renamable);

  protected:
    // Enter (or the keypad's Enter) in the IP or port field: that field's Add.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The first profile of `list` whose name equals the profile selector's selected entry
    // exactly; called inside the store's Read or Edit.
    Profile* SelectedProfile(std::vector<Profile>& list) const;
    const Profile* SelectedProfile(const std::vector<Profile>& list) const;
    // Binds `profile` as the address list's selected entry says: to an address, to every
    // address, or to a network (with the interfaces it is on now, from `networks`).
    void BindAsSelected(Profile& profile) const;
    // Adds an IP entry to the selected profile where it applies (Profile::
    // AddIpFilterWhereItApplies) and lists it at the same place; false when the profile (or
    // "Default") takes none, with nothing shown.
    bool AddIpEntry(const std::string& text, bool include);

    // A host name's answer: listed in the profile the lookup was started for, if it is still
    // the selected one.
    void OnHostLookupFinished(const QString& name, const QString& address);
    // Add disabled and the busy cursor over the window while a lookup runs.
    void ShowLookupRunning(bool running);

    HostLookup* hostLookup = nullptr; // child of this page
    std::string lookupProfile;        // the profile the running lookup adds to
    bool lookupInclude = true;

    // The host's address list as received at the last initialisation.
    std::string localAddressList;

    QListWidget* ipFilterList = nullptr;       // 1023
    QListWidget* portList = nullptr;           // 1027
    QComboBox* profileSelector = nullptr;      // 1021, also the new profile's name field
    QComboBox* localAddressSelector = nullptr; // 1030
    QLineEdit* ipFilterField = nullptr;        // 1022
    QLineEdit* portField = nullptr;            // 1026
    QPushButton* addIpButton = nullptr;        // 1024
};
