#include "ui/CMainDlg.h"

#include <algorithm>
#include <mutex>

#include <QByteArray>
#include <QComboBox>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "ui/CaptureControl.h"
#include "ui/EndNote.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsProfile.h"
#include "ui/StorageMessages.h"

void CMainDlg::FillProfileSelector() {
    if (profileCombo == nullptr) {
        return;
    }
    // The selection stays where it was (after Options); at the start it is the one kept from
    // the last run, so the rates and the history open where the user left them.
    const QByteArray wanted = profileCombo->currentIndex() >= 0
                                  ? profileCombo->currentData().toByteArray()
                                  : QByteArray::fromStdString(keptSettings.selectedProfile);
    profileCombo->clear();
    std::vector<std::pair<std::string, std::string>> names; // and network, when bound to one
    profiles.Read([&names](const std::vector<Profile>& list) {
        for (const Profile& profile : list) {
            names.emplace_back(profile.name, profile.network);
        }
    });
    for (const auto& [profileName, network] : names) {
        // The name's own bytes ride along, so that selection compares bytes, not a re-encoded
        // display text.
        QString shown = QString::fromStdString(profileName);
        if (!network.empty()) {
            shown = QStringLiteral("%1 (%2)").arg(
                shown, QString::fromStdString(NetworkBinding::NameOf(networkChoices, network)));
        }
        profileCombo->addItem(shown, QByteArray::fromStdString(profileName));
    }
    const int found = wanted.isEmpty() ? -1 : profileCombo->findData(wanted);
    profileCombo->setCurrentIndex(found >= 0 ? found : 0);
    OnSelChangeProfile();
}

void CMainDlg::SetNetworks(std::span<const NetworkIdentity> current,
                           std::span<const KnownNetworks::Entry> known) {
    NetworkBinding::Follow(profiles, current);
    currentNetworks.assign(current.begin(), current.end());
    // A network met earlier in this run keeps its name once it is gone, also one named by
    // NetworkManager alone.
    std::vector<KnownNetworks::Entry> met(known.begin(), known.end());
    for (const NetworkBinding::Choice& choice : networkChoices) {
        if (std::none_of(met.begin(), met.end(), [&choice](const KnownNetworks::Entry& entry) {
                return entry.id == choice.id;
            })) {
            met.push_back({choice.id, choice.name});
        }
    }
    networkChoices = NetworkBinding::Choices(current, met);
    optionsDlg.profilesPage->networks = networkChoices;
    FillProfileSelector();
}

void CMainDlg::OnSelChangeProfile() {
    if (profileCombo == nullptr) {
        return;
    }
    const int index = profileCombo->currentIndex();
    if (index < 0) {
        return;
    }
    const QByteArray name = profileCombo->itemData(index).toByteArray();
    const std::int32_t found = profiles.Read([&name](const std::vector<Profile>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string& candidate = list[i].name;
            if (candidate.size() == std::size_t(name.size()) &&
                candidate.compare(0, candidate.size(), name.constData(), candidate.size()) == 0) {
                return std::int32_t(i);
            }
        }
        return std::int32_t{-1};
    });
    if (found >= 0) {
        capture->SetSelectedProfile(found);
    }
}

std::vector<ProfileSaveFailure> CMainDlg::SaveAllProfiles(bool last) {
    std::vector<ProfileSaveFailure> failures = profiles.SaveProfiles(profileDirectory);
    SaveAppTotals(last);
    return failures;
}

void CMainDlg::SaveAppTotals(bool last) {
    const CaptureControl::AppSave saved = capture->SaveAppTotals(last);
    if (saved.ok) {
        return;
    }
    if (!last) {
        ShowLater(saved.show);
        return;
    }
    // No box may hold the process while it ends.
    std::fprintf(stderr, "ratewick: %s\n", saved.why.c_str());
    if (!saved.show.empty()) {
        EndNote::Remember(QString::fromStdString(saved.why));
    }
}

void CMainDlg::ShowLater(const std::string& message) {
    if (message.empty()) {
        return;
    }
    const QString text = QString::fromStdString(message);
    QTimer::singleShot(0, this,
                       [this, text] { ErrorBox::Show(isVisible() ? this : nullptr, text); });
}

void CMainDlg::WatchProfileListChanges() {
    OptionsProfile* page = optionsDlg.profilesPage;
    // Under the store's lock: the rows counted by position are named before the positions move.
    page->beforeListChange = [this](const std::vector<Profile>& list) {
        std::vector<std::string> names;
        names.reserve(list.size());
        for (const Profile& profile : list) {
            names.push_back(profile.name);
        }
        capture->TakeAppCounts(names);
    };
    page->afterListChange = [this](const std::string& removed) {
        // The removed profile's last rows are saved before its rows go aside with its file.
        SaveAppTotals(false);
        if (!removed.empty()) {
            ShowLater(capture->RemoveAppProfile(removed).show);
        }
    };
}

std::string CMainDlg::DataDirectory() const {
    std::string directory = profileDirectory;
    while (!directory.empty() && directory.back() == '/') {
        directory.pop_back();
    }
    const std::size_t slash = directory.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : directory.substr(0, slash);
}

bool CMainDlg::SaveNow() {
    std::vector<ProfileSaveFailure> failures = SaveAllProfiles();
    // A report asking for this reads the counting record too: up to now, not the last save.
    RecordCounting();
    if (failures.empty()) {
        return true;
    }
    QTimer::singleShot(0, this,
                       [this, failures = std::move(failures)] { ShowSaveFailures(failures); });
    return false;
}

void CMainDlg::KeepEndSaveFailures(const std::vector<ProfileSaveFailure>& failures) {
    // Kept whether or not a box already told of an earlier failure in this run: these are the
    // counts of the whole run that are lost, and the user has not been told so.
    if (failures.empty()) {
        return;
    }
    const QString text = StorageMessages::SaveFailures(failures);
    std::fprintf(stderr, "ratewick: %s\n", qPrintable(text));
    EndNote::Remember(text);
}

QString CMainDlg::StartProblems() {
    QStringList parts;
    const QString loadProblems = StorageMessages::LoadProblems(profiles.LoadProblems());
    if (!loadProblems.isEmpty()) {
        parts << loadProblems;
    }
    // A folder that could not be listed is already named above; one that can be listed but not
    // written into is said now rather than at the first save, five minutes on.
    const std::string folder = profileDirectory.empty() ? std::string(".") : profileDirectory;
    if (loadProblems.isEmpty() && ::access(folder.c_str(), F_OK) == 0 &&
        ::access(folder.c_str(), W_OK) != 0) {
        parts << StorageMessages::UnwritableFolder(profileDirectory, std::strerror(errno));
    }
    const QString lastEnd = EndNote::Take();
    if (!lastEnd.isEmpty()) {
        parts << StorageMessages::FailuresOfTheLastEnd(lastEnd);
    }
    return parts.join(QStringLiteral("\n\n"));
}

void CMainDlg::ShowSaveFailures(const std::vector<ProfileSaveFailure>& failures) {
    if (failures.empty() || saveFailureShown) {
        return;
    }
    saveFailureShown = true;
    ErrorBox::Show(isVisible() ? this : nullptr, StorageMessages::SaveFailures(failures));
}
