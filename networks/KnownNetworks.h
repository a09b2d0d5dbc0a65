#pragma once

#include <string>
#include <vector>

// The networks met so far that have no name of their own (those found through the default
// gateway), each with the name the user sees: "Network 1", "Network 2", ... in the order they
// were first met, until the user names one. A number is never given twice, also after a
// network is forgotten, so that an old name in the history cannot come to mean another network.
// Kept in ${XDG_STATE_HOME:-~/.local/state}/ratewick/networks, one network a line.
class KnownNetworks final {
  public:
    struct Entry {
        std::string id;
        std::string name;
        bool operator==(const Entry&) const = default;
    };

    // The name of the network `id`, giving it the next "Network N" when it is new.
    const std::string& NameFor(const std::string& id);
    // The entry of `id`, or null.
    const Entry* Find(const std::string& id) const;
    // The user's own name for a known network; false when `id` is unknown or `name` is empty
    // or has a line break or tab in it.
    bool Rename(const std::string& id, const std::string& name);
    // Forgets a network; its number stays used.
    void Forget(const std::string& id);

    const std::vector<Entry>& Entries() const { return entries; }

    // The file's path from the environment (empty when neither an absolute XDG_STATE_HOME nor
    // HOME is set).
    static std::string DefaultPath();
    // Reads `path`; a missing file is an empty list. Lines that do not read are skipped. False
    // with `reason` when the file could not be read (the list is then empty).
    bool Load(const std::string& path, std::string& reason);
    // Writes the whole list atomically (a temporary file beside it, renamed over it; the folder
    // is made 0700 when missing). False with `reason` on failure.
    bool Save(const std::string& path, std::string& reason) const;

  private:
    std::vector<Entry> entries; // in the order first met
    unsigned lastNumber = 0;    // of the last "Network N" given
};
