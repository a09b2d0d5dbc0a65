#include "ui/OptionsProfile.h"

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "capture/NetSocket.h"
#include "networkmanager/CurrentNetworks.h"
#include "res/ResourceIds.h"
#include "storage/LocalNetworks.h"
#include "storage/Profile.h"
#include "storage/ProfileStore.h"
#include "ui/ControlLook.h"
#include "ui/DialogBuilder.h"
#include "ui/DialogText.h"
#include "ui/ErrorBox.h"
#include "ui/HostLookup.h"
#include "ui/PlanDlg.h"

namespace {

constexpr const char* kDefaultName = "Default";

// A network's entry in the address list.
QString NetworkEntry(const QString& name, bool connected, bool metered) {
    const char* entry = !connected ? OptionsProfile::kAbsentNetworkEntry
                        : metered  ? OptionsProfile::kMeteredNetworkEntry
                                   : OptionsProfile::kNetworkEntry;
    return QString::fromLatin1(entry).arg(name);
}

QString SelectedText(const QComboBox& combo) {
    const int index = combo.currentIndex();
    return index < 0 ? QString() : combo.itemText(index);
}

// The address an entry of the address list stands for (its item data): the host's address as
// listed, or "*" for "All addresses"; empty with no selection and for a network.
std::string SelectedAddress(const QComboBox& combo) {
    const int index = combo.currentIndex();
    return index < 0 ? std::string() : combo.itemData(index).toString().toStdString();
}

// A network's entry keeps the network's id (its bytes) under this role; the other entries have
// none.
constexpr int kNetworkRole = Qt::UserRole + 1;

std::string NetworkOf(const QComboBox& combo, int index) {
    return index < 0 ? std::string()
                     : combo.itemData(index, kNetworkRole).toByteArray().toStdString();
}

int FindNetwork(const QComboBox& combo, const std::string& id) {
    for (int index = 0; index < combo.count(); ++index) {
        if (NetworkOf(combo, index) == id) {
            return index;
        }
    }
    return -1;
}

constexpr char kNegation = '!';

// Takes a leading "!" off `text`: true (the entry leaves out what it fits) when there was one.
bool TakeNegation(std::string& text) {
    if (text.empty() || text.front() != kNegation) {
        return false;
    }
    text.erase(0, 1);
    return true;
}

// The selected entry of a single-selection list; -1 with none.
int SelectedRow(const QListWidget& list) {
    const QList<QListWidgetItem*> selected = list.selectedItems();
    return selected.isEmpty() ? -1 : list.row(selected.front());
}

// Deletes a list entry and leaves the list without a selection, so that a second "Remove"
// does not take the neighbour that moved into the deleted entry's place.
void DeleteEntry(QListWidget& list, int row) {
    delete list.takeItem(row);
    list.clearSelection();
}

// The entry that stands for exactly `address`, searched from position 1 to the last, then 0;
// -1 when none is. Exact: a prefix search would show "10.0.0.12" for a profile bound to
// "10.0.0.1", and an address the host does not hold now must select nothing.
int FindAddressAfterFirst(const QComboBox& combo, const QString& address) {
    const int count = combo.count();
    for (int step = 1; step <= count; ++step) {
        const int index = step % count;
        if (NetworkOf(combo, index).empty() && combo.itemData(index).toString() == address) {
            return index;
        }
    }
    return -1;
}

// Whether `text` may be a host name worth a lookup: letters, digits, "-", "_", "." and any
// non-ASCII bytes, not digits and dots alone (a mistyped address is refused as one, never sent
// to a resolver).
bool LooksLikeHostName(const std::string& text) {
    bool name = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool digitOrDot = (c >= '0' && c <= '9') || c == '.';
        const bool other = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                           c == '_' || byte >= 0x80;
        if (!digitOrDot && !other) {
            return false;
        }
        name = name || other;
    }
    return name;
}

// The desktop's Trash (QFile::moveToTrash); false when there is none, with the file where it
// was. Qt 6.4 answers true where it finds no Trash folder, having moved the file into "files/"
// under the working directory and given that relative path: the file is put back then, so that
// it goes beside the profiles directory instead of somewhere no one looks.
bool MoveToTrash(const std::string& path) {
    const QString original = QString::fromStdString(path);
    QString inTrash;
    if (!QFile::moveToTrash(original, &inTrash)) {
        return false;
    }
    if (QFileInfo(inTrash).isAbsolute()) {
        return true;
    }
    const QFileInfo stray(inTrash);
    QDir trash = stray.absoluteDir();
    trash.cdUp();
    QFile::remove(trash.absoluteFilePath(QStringLiteral("info/") + stray.fileName() +
                                         QStringLiteral(".trashinfo")));
    QFile::rename(stray.absoluteFilePath(), original);
    // Only when empty: folders of that name that were there before keep what they hold.
    trash.rmdir(QStringLiteral("info"));
    trash.rmdir(QStringLiteral("files"));
    return false;
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (stream >> part) {
        parts.push_back(part);
    }
    return parts;
}

} // namespace

OptionsProfile::OptionsProfile(QWidget* parent)
    : QWidget(parent), nameService(std::make_unique<NetSocket>()) {
    DialogBuilder::Build(*this, ResourceId::ProfilesPage);
    ControlLook::GroupBoxes(*this);
    ControlLook::ComboBoxes(*this);
    ipFilterList = DialogBuilder::Control<QListWidget>(*this, ControlId::IpFilterList);
    portList = DialogBuilder::Control<QListWidget>(*this, ControlId::PortList);
    profileSelector = DialogBuilder::Control<QComboBox>(*this, ControlId::ProfileNameSelector);
    localAddressSelector =
        DialogBuilder::Control<QComboBox>(*this, ControlId::LocalAddressSelector);
    ipFilterField = DialogBuilder::Control<QLineEdit>(*this, ControlId::IpFilterField);
    portField = DialogBuilder::Control<QLineEdit>(*this, ControlId::PortField);

    addIpButton = DialogBuilder::Control<QPushButton>(*this, ControlId::AddIpFilter);
    hostLookup = new HostLookup(this);
    connect(hostLookup, &HostLookup::Finished, this, &OptionsProfile::OnHostLookupFinished);

    profileSelector->setCompleter(nullptr);
    localAddressSelector->setCompleter(nullptr);
    ipFilterField->setMaxLength(int(DialogText::kFieldBytes));
    portField->setMaxLength(int(DialogText::kFieldBytes));

    // Enter in a filter field adds its entry, as the Add beside it does; left to the window it
    // would press OK and close it with the typed entry lost.
    ipFilterField->installEventFilter(this);
    portField->installEventFilter(this);

    connect(profileSelector, &QComboBox::activated, this, [this] { RefreshProfileLists(); });
    connect(localAddressSelector, &QComboBox::activated, this,
            [this] { OnSelChangeLocalAddress(); });
    connect(localAddressSelector, &QComboBox::currentIndexChanged, this,
            [this] { emit NetworkSelected(SelectedNetworkRenamable()); });
    const std::pair<int, void (OptionsProfile::*)()> buttons[] = {
        {ControlId::AddIpFilter, &OptionsProfile::OnAddIpFilter},
        {ControlId::RemoveIpFilter, &OptionsProfile::OnRemoveIpFilter},
        {ControlId::AddPort, &OptionsProfile::OnAddPort},
        {ControlId::RemovePort, &OptionsProfile::OnRemovePort},
        {ControlId::AddProfile, &OptionsProfile::OnAddProfile},
        {ControlId::RemoveProfile, &OptionsProfile::OnRemoveProfile},
    };
    for (const auto& [id, handler] : buttons) {
        if (auto* button = DialogBuilder::Control<QPushButton>(*this, id)) {
            connect(button, &QPushButton::clicked, this, handler);
        }
    }
}

OptionsProfile::~OptionsProfile() = default;

bool OptionsProfile::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == ipFilterField || watched == portField)) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
        if (enter && modifiers == Qt::NoModifier) {
            if (watched == ipFilterField) {
                OnAddIpFilter();
            } else {
                OnAddPort();
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

const Profile* OptionsProfile::SelectedProfile(const std::vector<Profile>& list) const {
    if (profileSelector->currentIndex() < 0) {
        return nullptr;
    }
    const std::string name = SelectedText(*profileSelector).toStdString();
    for (const Profile& profile : list) {
        if (profile.name == name) {
            return &profile;
        }
    }
    return nullptr;
}

Profile* OptionsProfile::SelectedProfile(std::vector<Profile>& list) const {
    return const_cast<Profile*>(SelectedProfile(std::as_const(list)));
}

bool OptionsProfile::OnInitDialog() {
    // A new opening starts from empty controls, with no lookup of the last one still running.
    CancelLookup();
    profileSelector->clear();
    profileSelector->clearEditText();
    localAddressSelector->clear();
    ipFilterList->clear();
    portList->clear();
    ipFilterField->clear();
    portField->clear();

    // Asked once per opening: an address the host gains while the window is open is offered at
    // the next opening.
    localAddressList = nameService->LocalAddresses();
    for (const std::string& address : SplitAtBlanks(localAddressList)) {
        localAddressSelector->addItem(QString::fromStdString(address),
                                      QString::fromStdString(address));
    }
    localAddressSelector->addItem(QString::fromLatin1(kAllAddresses),
                                  QString::fromLatin1(kAllAddressesIp));
    const auto addNetwork = [this](const std::string& id, const std::string& name, bool connected,
                                   bool metered) {
        localAddressSelector->addItem(
            NetworkEntry(QString::fromStdString(name), connected, metered), QString());
        localAddressSelector->setItemData(localAddressSelector->count() - 1,
                                          QByteArray::fromStdString(id), kNetworkRole);
    };
    for (const NetworkBinding::Choice& choice : networks) {
        addNetwork(choice.id, choice.name, choice.Connected(), choice.metered);
    }

    if (profiles != nullptr) {
        QStringList names;
        std::vector<std::string> bound;
        profiles->Read([&names, &bound](const std::vector<Profile>& list) {
            for (const Profile& profile : list) {
                names.append(QString::fromStdString(profile.name));
                if (profile.BoundToNetwork()) {
                    bound.push_back(profile.network);
                }
            }
        });
        for (const std::string& id : bound) {
            if (FindNetwork(*localAddressSelector, id) < 0) {
                addNetwork(id, id, false, false);
            }
        }
        profileSelector->addItems(names);
        profileSelector->setCurrentIndex(names.isEmpty() ? -1 : 0);
    }
    RefreshProfileLists();
    return true;
}

void OptionsProfile::RefreshProfileLists() {
    QStringList ipTexts;
    QStringList ports;
    QString ip;
    std::string network;
    if (profiles == nullptr) {
        return;
    }
    const bool selected = profiles->Read([&](const std::vector<Profile>& list) {
        const Profile* profile = SelectedProfile(list);
        if (profile == nullptr) {
            return false;
        }
        for (const IpFilter& filter : profile->ipFilters) {
            ipTexts.append(QString::fromStdString(filter.Typed()));
        }
        for (const PortFilter& filter : profile->portFilters) {
            ports.append(QString::fromStdString(filter.Typed()));
        }
        ip = QString::fromStdString(profile->ip);
        network = profile->network;
        return true;
    });
    if (!selected) {
        return;
    }
    ipFilterList->clear();
    portList->clear();
    ipFilterList->addItems(ipTexts);
    portList->addItems(ports);
    localAddressSelector->setCurrentIndex(network.empty()
                                              ? FindAddressAfterFirst(*localAddressSelector, ip)
                                              : FindNetwork(*localAddressSelector, network));
}

void OptionsProfile::BindAsSelected(Profile& profile) const {
    const std::string network =
        NetworkOf(*localAddressSelector, localAddressSelector->currentIndex());
    profile.network = network;
    profile.networkInterfaces.clear();
    if (network.empty()) {
        profile.ip = SelectedAddress(*localAddressSelector);
        return;
    }
    // No address binds it any more; a build without networks then counts nothing for it.
    profile.ip.clear();
    for (const NetworkBinding::Choice& choice : networks) {
        if (choice.id == network) {
            profile.networkInterfaces = choice.interfaces;
        }
    }
}

void OptionsProfile::OnSelChangeLocalAddress() {
    if (profiles == nullptr) {
        return;
    }
    profiles->Edit([&](std::vector<Profile>& list) {
        if (Profile* profile = SelectedProfile(list)) {
            BindAsSelected(*profile);
        }
    });
}

void OptionsProfile::OnAddIpFilter() {
    if (profiles == nullptr) {
        return;
    }
    // The list shows the entry the profile took (IpFilter::Typed), so it always says what
    // is counted: "!" once in front of an entry that leaves out, never anything else.
    if (hostLookup->Running()) {
        return; // Enter while Add is disabled
    }
    const std::string typed = DialogText::FieldText(ipFilterField->text());
    std::string profileName;
    const bool editable = profiles->Read([&](const std::vector<Profile>& list) {
        const Profile* profile = SelectedProfile(list);
        if (profile == nullptr || profile->name == kDefaultName) {
            return false;
        }
        profileName = profile->name;
        return true;
    });
    if (!editable) {
        return;
    }
    if (AddIpEntry(typed, true)) {
        return;
    }
    // Not a pattern (or already listed): take it as a host name, after a "!" too. The lookup
    // runs on a thread of its own: a resolver that does not answer must not stop the window.
    std::string hostName = typed;
    const bool include = !TakeNegation(hostName);
    if (!LooksLikeHostName(hostName)) {
        ErrorBox::Show(this, QString::fromLatin1(kUnknownAddress));
        return;
    }
    lookupProfile = profileName;
    lookupInclude = include;
    ShowLookupRunning(true);
    hostLookup->Start(nameService, hostName, lookupLimit);
}

void OptionsProfile::OnHostLookupFinished(const QString& name, const QString& address) {
    ShowLookupRunning(false);
    if (address.isEmpty()) {
        ErrorBox::Show(this, QString::fromLatin1(kUnresolvedName).arg(name));
        return;
    }
    bool same = false;
    if (profiles != nullptr) {
        same = profiles->Read([this](const std::vector<Profile>& list) {
            const Profile* profile = SelectedProfile(list);
            return profile != nullptr && profile->name == lookupProfile;
        });
    }
    if (!same) {
        return; // another profile was chosen meanwhile; the field still holds the name
    }
    if (!AddIpEntry(address.toStdString(), lookupInclude)) {
        ErrorBox::Show(this, QString::fromLatin1(kUnknownAddress));
    }
}

void OptionsProfile::ShowLookupRunning(bool running) {
    addIpButton->setEnabled(!running);
    if (running) {
        window()->setCursor(Qt::BusyCursor);
    } else {
        window()->unsetCursor();
    }
}

void OptionsProfile::CancelLookup() {
    if (hostLookup->Running()) {
        hostLookup->Cancel();
        ShowLookupRunning(false);
    }
}

bool OptionsProfile::AddIpEntry(const std::string& text, bool include) {
    std::string listed;
    std::size_t position = 0;
    std::string ahead;
    const bool added = profiles->Edit([&](std::vector<Profile>& list) {
        Profile* profile = SelectedProfile(list);
        if (profile == nullptr || profile->name == kDefaultName ||
            !profile->AddIpFilterWhereItApplies(text, include, position, ahead)) {
            return false;
        }
        listed = profile->ipFilters[position].Typed();
        return true;
    });
    if (!added) {
        return false;
    }
    // The list stands in the profile's order: an entry put in front shows there, selected, and
    // says why it is not at the end.
    auto* item = new QListWidgetItem(QString::fromStdString(listed));
    ipFilterList->insertItem(int(position), item);
    if (!ahead.empty()) {
        item->setToolTip(QString::fromLatin1(kPutInFront).arg(QString::fromStdString(ahead)));
        ipFilterList->setCurrentItem(item);
        ipFilterList->scrollToItem(item);
    }
    ipFilterField->clear();
    return true;
}

void OptionsProfile::OnRemoveIpFilter() {
    const int row = SelectedRow(*ipFilterList);
    if (row < 0 || profiles == nullptr) {
        return;
    }
    std::string text = ipFilterList->item(row)->text().toStdString();
    TakeNegation(text);
    const bool removed = profiles->Edit([&](std::vector<Profile>& list) {
        Profile* profile = SelectedProfile(list);
        return profile != nullptr && profile->name != kDefaultName && profile->RemoveIpFilter(text);
    });
    if (removed) {
        DeleteEntry(*ipFilterList, row);
    }
}

void OptionsProfile::OnAddPort() {
    if (profiles == nullptr) {
        return;
    }
    // Read as atoi reads: "080", "80" and "80x" are all port 80; no digits is port 0. After a
    // "!" a digit must follow: "!" alone would leave out every port, which no one means. The
    // profile file reads its entries the same way.
    bool include = true;
    long port = 0;
    const bool readable =
        Profile::ReadPortFilterText(DialogText::FieldText(portField->text()), include, port);
    std::string listed;
    const bool editable = profiles->Edit([&](std::vector<Profile>& list) {
        Profile* profile = SelectedProfile(list);
        if (profile == nullptr || profile->name == kDefaultName) {
            return false;
        }
        if (readable && profile->AddPortFilter(include, port)) {
            listed = profile->portFilters.back().Typed();
        }
        return true;
    });
    if (!editable) {
        return;
    }
    if (listed.empty()) {
        ErrorBox::Show(this, QString::fromLatin1(kInvalidPort));
        return;
    }
    portList->addItem(QString::fromStdString(listed));
    portField->clear();
}

void OptionsProfile::OnRemovePort() {
    const int row = SelectedRow(*portList);
    if (row < 0 || profiles == nullptr) {
        return;
    }
    std::string text = portList->item(row)->text().toStdString();
    TakeNegation(text);
    const int port = DialogText::ReadInteger(text);
    if (port < 0 || port > 65535) {
        return; // the list only ever holds ports the profile accepted
    }
    const bool removed = profiles->Edit([&](std::vector<Profile>& list) {
        Profile* profile = SelectedProfile(list);
        return profile != nullptr && profile->name != kDefaultName &&
               profile->RemovePortFilter(static_cast<std::uint16_t>(port));
    });
    if (removed) {
        DeleteEntry(*portList, row);
    }
}

void OptionsProfile::OnAddProfile() {
    if (profiles == nullptr) {
        return;
    }
    const std::string name = DialogText::FieldText(profileSelector->currentText());
    if (!Profile::IsSaveableText(name)) {
        ErrorBox::Show(this, QString::fromLatin1(kUnsaveableName));
        return;
    }
    // Any other name is taken: the store maps a name that cannot be one file name in the
    // profiles directory ("/" in it, or too long) to an escaped file name inside it.
    Profile profile;
    profile.name = name;
    BindAsSelected(profile);
    const bool exists = profiles->Edit([&](std::vector<Profile>& list) {
        for (const Profile& other : list) {
            if (other.name == name) {
                return true;
            }
        }
        if (beforeListChange) {
            beforeListChange(std::as_const(list));
        }
        list.push_back(profile);
        return false;
    });
    if (exists) {
        ErrorBox::Show(this, QString::fromLatin1(kProfileExists));
        return;
    }
    if (afterListChange) {
        afterListChange({});
    }
    // The new entry is the last one. A search ignoring letter case could land on an older
    // profile whose name differs only in case, so the entry is selected by position.
    profileSelector->addItem(QString::fromStdString(name));
    profileSelector->setCurrentIndex(profileSelector->count() - 1);
    RefreshProfileLists();
}

void OptionsProfile::OnRemoveProfile() {
    if (profiles == nullptr) {
        return;
    }
    const int entry = profileSelector->currentIndex();
    std::string name;
    std::size_t days = 0;
    const bool selected = profiles->Read([&](const std::vector<Profile>& list) {
        const Profile* profile = SelectedProfile(list);
        if (profile == nullptr) {
            return false;
        }
        name = profile->name;
        days = ProfileStore::DaysWithTraffic(*profile);
        return true;
    });
    if (!selected) {
        return;
    }
    if (name == kDefaultName) {
        ErrorBox::Show(this, QString::fromLatin1(kCannotDeleteDefault));
        return;
    }
    const QString shown = QString::fromStdString(name);
    const QString question =
        days == 0 ? QString::fromLatin1(kRemoveWithoutHistory).arg(shown)
                  : QString::fromLatin1(kRemoveQuestion)
                        .arg(shown)
                        .arg(days)
                        .arg(days == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    // The capture goes on counting while the question is open; the files are looked for after
    // the answer, so a save made meanwhile is taken along too.
    if (QMessageBox::question(this, QStringLiteral("Remove profile"), question,
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    std::string error;
    if (!profiles->RemoveProfile(name, MoveToTrash, error, beforeListChange)) {
        ErrorBox::Show(
            this, QString::fromLatin1(kRemoveFailed).arg(shown, QString::fromStdString(error)));
        return;
    }
    if (afterListChange) {
        afterListChange(name);
    }
    // The selector holds one entry per profile name; the entry the user selected goes, which
    // a search ignoring letter case could confuse with a name differing only in case.
    profileSelector->removeItem(entry);
    profileSelector->setCurrentIndex(entry - 1);
    RefreshProfileLists();
}

void OptionsProfile::OnPlan() {
    if (profiles == nullptr) {
        return;
    }
    std::string name;
    std::optional<DataPlan> plan;
    const bool selected = profiles->Read([&](const std::vector<Profile>& list) {
        const Profile* profile = SelectedProfile(list);
        if (profile == nullptr) {
            return false;
        }
        name = profile->name;
        plan = profile->plan;
        return true;
    });
    if (!selected) {
        return;
    }
    // The local calendar's day, as the day cells count it; Qt's when the clock cannot say.
    CalendarDay today;
    if (const std::optional<CalendarDay> clock = CalendarDay::Today()) {
        today = *clock;
    } else {
        const QDate date = QDate::currentDate();
        today = CalendarDay{std::int32_t(date.year()), date.month(), date.day()};
    }
    PlanDlg dialog(this);
    dialog.SetPlan(name, plan, today);
    // The window is modal: the capture goes on counting meanwhile, without the lock held.
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    profiles->Edit([&](std::vector<Profile>& list) {
        if (Profile* profile = SelectedProfile(list); profile != nullptr && profile->name == name) {
            profile->plan = dialog.result;
        }
    });
}

void OptionsProfile::OnAddLocalNetworks() {
    if (profiles == nullptr) {
        return;
    }
    const bool changed = profiles->Edit([this](std::vector<Profile>& list) {
        Profile* profile = SelectedProfile(list);
        if (profile == nullptr || profile->name == kDefaultName) {
            return false;
        }
        LocalNetworks::PutInFront(*profile);
        return true;
    });
    if (!changed) {
        return;
    }
    RefreshProfileLists();
}

bool OptionsProfile::SelectedNetworkRenamable() const {
    if (currentNetworks == nullptr) {
        return false;
    }
    const std::string id = NetworkOf(*localAddressSelector, localAddressSelector->currentIndex());
    return !id.empty() && std::any_of(currentNetworks->KnownEntries().begin(),
                                      currentNetworks->KnownEntries().end(),
                                      [&id](const KnownNetworks::Entry& e) { return e.id == id; });
}

void OptionsProfile::OnRenameNetwork() {
    if (!SelectedNetworkRenamable()) {
        return;
    }
    const int index = localAddressSelector->currentIndex();
    const std::string id = NetworkOf(*localAddressSelector, index);
    std::string name;
    for (const KnownNetworks::Entry& entry : currentNetworks->KnownEntries()) {
        if (entry.id == id) {
            name = entry.name;
        }
    }
    bool accepted = false;
    const QString typed = QInputDialog::getText(
        this, QString::fromLatin1(kRenameNetworkTitle), QString::fromLatin1(kRenameNetworkLabel),
        QLineEdit::Normal, QString::fromStdString(name), &accepted);
    if (!accepted) {
        return;
    }
    const std::string wanted = typed.toStdString();
    // The same test KnownNetworks makes, so that a refusal is said rather than silent.
    if (wanted.empty() || wanted.find_first_of("\t\n\r") != std::string::npos ||
        !currentNetworks->Rename(id, wanted)) {
        ErrorBox::Show(this, QString::fromLatin1(kBadNetworkName));
        return;
    }
    if (!currentNetworks->KnownNetworksProblem().empty()) {
        ErrorBox::Show(this, QString::fromStdString(currentNetworks->KnownNetworksProblem()));
    }
    // Changed has refreshed `networks` where the main window follows them; the flags of the
    // entry are the same as before.
    bool connected = false;
    bool metered = false;
    for (const NetworkBinding::Choice& choice : networks) {
        if (choice.id == id) {
            connected = choice.Connected();
            metered = choice.metered;
        }
    }
    localAddressSelector->setItemText(index, NetworkEntry(typed, connected, metered));
}
