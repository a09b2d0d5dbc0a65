#include "nettotals/NetworkTotalsStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "apptotals/SqliteStatement.h"
#include "storage/FileDescriptor.h"

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
// A save waits this long for another connection's write to end before it reports the database
// busy; short, as saves run on the window's thread.
constexpr int kBusyWaitMs = 250;

// Adding to a stored count saturates at INT64_MAX: SQLite would turn an overflowing sum into a
// floating-point value, which the CHECKs refuse.
#define RATEWICK_SATURATING_ADD(column, increment)                                                 \
    "CASE WHEN " column " > 9223372036854775807 - " increment                                      \
    " THEN 9223372036854775807 ELSE " column " + " increment " END"

constexpr const char* kSchema = R"sql(
CREATE TABLE network_days (
    day INTEGER NOT NULL, -- the local calendar day as yyyymmdd
    network TEXT NOT NULL,
    name TEXT NOT NULL,
    download INTEGER NOT NULL CHECK (typeof(download) = 'integer' AND download >= 0),
    upload INTEGER NOT NULL CHECK (typeof(upload) = 'integer' AND upload >= 0),
    PRIMARY KEY (day, network)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

constexpr const char* kAddRow =
    "INSERT INTO network_days (day, network, name, download, upload) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (day, network) DO UPDATE SET name = excluded.name, "
    "download = " RATEWICK_SATURATING_ADD(
        "download", "excluded.download") ", "
                                         "upload = " RATEWICK_SATURATING_ADD("upload",
                                                                             "excluded.upload");

bool IsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool StoredDay(CalendarDay day) {
    return day.IsValid() && day.year >= 0 && day.year <= 9999;
}

std::int64_t DayKey(CalendarDay day) {
    return std::int64_t{day.year} * 10000 + day.month * 100 + day.day;
}

CalendarDay KeyDay(std::int64_t key) {
    return {static_cast<std::int32_t>(key / 10000), static_cast<int>(key / 100 % 100),
            static_cast<int>(key % 100)};
}

std::int64_t Clamped(std::uint64_t count) {
    return count > static_cast<std::uint64_t>(kMaxCount) ? kMaxCount
                                                         : static_cast<std::int64_t>(count);
}

std::uint64_t Count(std::int64_t stored) {
    return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
}

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Runs statements that return no rows; SQLite's result code.
int Execute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Runs a statement to its end; SQLITE_DONE becomes SQLITE_OK.
int RunToEnd(SqliteStatement& statement) {
    int code = SQLITE_ROW;
    while (code == SQLITE_ROW) {
        code = statement.Step();
    }
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// Makes `path` a regular file of mode 0600 that is not a link: created so from the start, or
// narrowed when it is wider. Empty on success, else why not.
std::string OwnerOnlyFile(const std::string& path, bool create) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    FileDescriptor file(::open(path.c_str(), flags, S_IRUSR | S_IWUSR));
    if (!file.Valid()) {
        if (!create && errno == ENOENT) {
            return {};
        }
        return path + ": " + std::strerror(errno);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        return path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return path + ": not a regular file";
    }
    if ((status.st_mode & 07777) != (S_IRUSR | S_IWUSR) &&
        ::fchmod(file.Get(), S_IRUSR | S_IWUSR) != 0) {
        return path + ": " + std::strerror(errno);
    }
    return {};
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Renames `from` to `to` unless `to` exists; false with errno set otherwise.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// `dataDirectory` without trailing separators; "." for an empty one.
std::string DirectoryName(const std::string& dataDirectory) {
    std::string directory = dataDirectory;
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    return directory.empty() ? "." : directory;
}

// `path` as an SQLite URI naming a file, with `query` appended. Outside the unreserved
// characters and "/" every byte is percent-encoded; leading slashes are folded into one, as
// "file://" would start an authority.
std::string FileUri(const std::string& path, const std::string& query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    std::string_view rest = path;
    if (rest.starts_with('/')) {
        uri += '/';
        while (rest.starts_with('/')) {
            rest.remove_prefix(1);
        }
    }
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') ||
            std::string_view("-._~/").find(c) != std::string_view::npos) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 15];
        }
    }
    return uri + "?" + query;
}

std::string LocalTimeSuffix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = "unknown-time";
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    }
    return text;
}

} // namespace

void NetworkTotalsStore::ConnectionClose::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

NetworkTotalsStore::NetworkTotalsStore() = default;
NetworkTotalsStore::~NetworkTotalsStore() = default;

void NetworkTotalsStore::Close() {
    connection.reset();
}

NetworkTotalsResult NetworkTotalsStore::Failure(const std::string& doing, int code) const {
    std::string why = connection != nullptr ? sqlite3_errmsg(connection.get()) : "";
    if (why.empty() || why == "not an error") {
        why = sqlite3_errstr(code);
    }
    return NetworkTotalsResult::Failure("Could not " + doing + " (" + path + "): " + why + ".");
}

NetworkTotalsResult NetworkTotalsStore::Open(const std::string& dataDirectory) {
    Close();
    const std::string directory = DirectoryName(dataDirectory);
    path = directory + "/" + kFileName;
    if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return NetworkTotalsResult::Failure("Could not make the folder for the network totals (" +
                                            directory + "): " + std::strerror(errno) + ".");
    }

    NetworkTotalsResult failure;
    Found found = Connect(failure);
    std::string notice;
    if (found == Found::Damaged) {
        Close();
        const std::string aside = path + ".damaged-" + LocalTimeSuffix();
        std::string target = aside;
        for (int attempt = 2; !RenameNoReplace(path, target); ++attempt) {
            if (errno != EEXIST || attempt > 100) {
                return NetworkTotalsResult::Failure(
                    "The network totals file " + path +
                    " is damaged and could not be set aside: " + std::strerror(errno) + ".");
            }
            target = aside + "-" + std::to_string(attempt);
        }
        // The log and its index belong to the damaged file: replayed into a fresh database they
        // would bring the damage back.
        for (const char* companion : {"-wal", "-shm"}) {
            if (Exists(path + companion)) {
                RenameNoReplace(path + companion, target + companion);
            }
        }
        notice = "The network totals file was damaged; it has been kept as " + target +
                 " and network totals start afresh.";
        found = Connect(failure);
        if (found == Found::Damaged) {
            failure = NetworkTotalsResult::Failure("Could not start a fresh network totals file (" +
                                                   path + ").");
        }
    }
    if (found != Found::Usable) {
        Close();
        return failure;
    }
    if (NetworkTotalsResult made = MakeSchema(); !made.ok) {
        Close();
        return made;
    }
    return NetworkTotalsResult::Success(std::move(notice));
}

NetworkTotalsResult NetworkTotalsStore::OpenReadOnly(const std::string& dataDirectory,
                                                     bool& missing) {
    Close();
    missing = false;
    path = DirectoryName(dataDirectory) + "/" + kFileName;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            missing = true;
            return NetworkTotalsResult::Failure("No network totals have been kept yet: " + path +
                                                " does not exist.");
        }
        return NetworkTotalsResult::Failure("Could not read the network totals (" + path +
                                            "): " + std::strerror(errno) + ".");
    }
    if (!S_ISREG(status.st_mode)) {
        return NetworkTotalsResult::Failure("Could not read the network totals (" + path +
                                            "): not a regular file.");
    }
    // A writer's log holds rows the file does not have yet, and its index tells which: both
    // are used as they are. Without a log there is no writer and nothing to fold in, and the
    // file is opened immutable, since SQLite would otherwise make a log and an index beside a
    // WAL database and leave them there. A log without its index is what a writer that died
    // leaves; reading it would make the index, so it is left to the program's next open.
    const bool log = Exists(path + "-wal");
    if (log && !Exists(path + "-shm")) {
        return NetworkTotalsResult::Failure(
            "Could not read the network totals (" + path +
            "): its log has no index beside it; Ratewick folds the log in when it next starts.");
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(FileUri(path, log ? "mode=ro" : "mode=ro&immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection.reset(db);
    if (opened != SQLITE_OK) {
        NetworkTotalsResult failure = Failure("read the network totals", opened);
        Close();
        return failure;
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    // Even as the last connection a reader must not fold the log in or remove it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    const auto damaged = [&](const std::string& why) {
        Close();
        return NetworkTotalsResult::Failure("The network totals file " + path + " is damaged (" +
                                            why + "); it is left as it is.");
    };
    int version = 0;
    {
        SqliteStatement read(db, "PRAGMA user_version");
        int code = read.Valid() ? read.Step() : read.Prepared();
        if (code == SQLITE_ROW) {
            version = static_cast<int>(read.Integer(0));
            code = RunToEnd(read);
        }
        if (IsDamage(code)) {
            return damaged(sqlite3_errstr(code));
        }
        if (code != SQLITE_OK) {
            NetworkTotalsResult failure = Failure("read the network totals", code);
            Close();
            return failure;
        }
    }
    if (version > kSchemaVersion) {
        Close();
        return NetworkTotalsResult::Failure("The network totals file " + path +
                                            " was written by a later version of Ratewick (schema " +
                                            std::to_string(version) +
                                            "); this version cannot read it.");
    }
    if (version == 0) {
        // Made, but the program ended before its tables were: nothing was ever kept in it.
        Close();
        missing = true;
        return NetworkTotalsResult::Failure("No network totals have been kept yet: " + path +
                                            " holds none.");
    }
    std::string problem; // what a failed check found
    int code = SQLITE_OK;
    {
        SqliteStatement check(db, "PRAGMA quick_check");
        code = check.Valid() ? check.Step() : check.Prepared();
        if (code == SQLITE_ROW) {
            if (const std::string_view first = check.Text(0); first != "ok") {
                // Shown in one line: the check's first finding (it may begin "*** in database
                // main ***" on a line of its own), its line ends as "; ", at most 200 bytes.
                for (const char c : first.substr(0, 200)) {
                    problem += c == '\n' ? std::string("; ") : std::string(c == '\r' ? 0 : 1, c);
                }
                problem = problem.empty() ? "quick check failed" : problem;
            }
            code = RunToEnd(check);
        }
    }
    if (!problem.empty() || IsDamage(code)) {
        return damaged(problem.empty() ? sqlite3_errstr(code) : problem);
    }
    if (code != SQLITE_OK) {
        NetworkTotalsResult failure = Failure("check the network totals", code);
        Close();
        return failure;
    }
    return NetworkTotalsResult::Success();
}

NetworkTotalsStore::Found NetworkTotalsStore::Connect(NetworkTotalsResult& failure) {
    const bool existed = Exists(path);
    // Made by hand so that it is 0600 from its first moment (SQLite would apply the umask to
    // 0644); the log and its index then take this mode from it.
    if (!existed) {
        if (std::string why = OwnerOnlyFile(path, true); !why.empty()) {
            failure = NetworkTotalsResult::Failure(
                "Could not make the network totals file: " + why + ".");
            return Found::Failed;
        }
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection.reset(db);
    if (opened != SQLITE_OK) {
        failure = Failure("open the network totals", opened);
        return Found::Failed;
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    // Until the file has passed its checks, a close must not fold the log into it (or delete
    // the log): a damaged file is set aside, and a later version's left, byte for byte.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    // The version first: a later schema's file is refused before anything could change it.
    int version = 0;
    {
        SqliteStatement read(db, "PRAGMA user_version");
        int code = read.Valid() ? read.Step() : read.Prepared();
        if (code == SQLITE_ROW) {
            version = static_cast<int>(read.Integer(0));
            code = RunToEnd(read);
        }
        if (IsDamage(code)) {
            return Found::Damaged;
        }
        if (code != SQLITE_OK) {
            failure = Failure("read the network totals", code);
            return Found::Failed;
        }
    }
    if (version > kSchemaVersion) {
        failure = NetworkTotalsResult::Failure(
            "The network totals file " + path + " was written by a later version of Ratewick (" +
            "schema " + std::to_string(version) +
            "); it is left as it is and network totals are not kept.");
        return Found::Failed;
    }
    {
        SqliteStatement check(db, "PRAGMA quick_check");
        int code = check.Valid() ? check.Step() : check.Prepared();
        if (code == SQLITE_ROW) {
            if (check.Text(0) != "ok") {
                return Found::Damaged;
            }
            code = RunToEnd(check);
        }
        if (IsDamage(code)) {
            return Found::Damaged;
        }
        if (code != SQLITE_OK) {
            failure = Failure("check the network totals", code);
            return Found::Failed;
        }
    }
    if (existed) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (std::string why = OwnerOnlyFile(path + suffix, false); !why.empty()) {
                failure = NetworkTotalsResult::Failure(
                    "Could not make the network totals private to you: " + why + ".");
                return Found::Failed;
            }
        }
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return Found::Usable;
}

NetworkTotalsResult NetworkTotalsStore::MakeSchema() {
    sqlite3* db = connection.get();
    {
        SqliteStatement wal(db, "PRAGMA journal_mode = WAL");
        const int code = wal.Valid() ? wal.Step() : wal.Prepared();
        if (code != SQLITE_ROW) {
            return Failure("open the network totals", code);
        }
        if (wal.Text(0) != "wal") {
            return NetworkTotalsResult::Failure("Could not open the network totals (" + path +
                                                "): the file system does not allow its log.");
        }
    }
    // Every commit reaches the disk, as the profile files' saves do.
    if (const int code = Execute(db, "PRAGMA synchronous = FULL"); code != SQLITE_OK) {
        return Failure("open the network totals", code);
    }
    return InTransaction("set up the network totals", [&] {
        SqliteStatement read(db, "PRAGMA user_version");
        int code = read.Valid() ? read.Step() : read.Prepared();
        if (code != SQLITE_ROW) {
            return code;
        }
        const std::int64_t version = read.Integer(0);
        if (version == kSchemaVersion) {
            return SQLITE_OK;
        }
        return Execute(db, kSchema);
    });
}

NetworkTotalsResult NetworkTotalsStore::InTransaction(const std::string& doing,
                                                      const std::function<int()>& work) {
    if (connection == nullptr) {
        return NetworkTotalsResult::Failure("Could not " + doing +
                                            ": the network totals file is not open.");
    }
    sqlite3* db = connection.get();
    int code = Execute(db, "BEGIN IMMEDIATE");
    if (code == SQLITE_OK) {
        code = work();
        if (code == SQLITE_OK) {
            code = Execute(db, "COMMIT");
        }
    }
    if (code == SQLITE_OK) {
        return NetworkTotalsResult::Success();
    }
    // The message first: the rollback replaces SQLite's last error.
    NetworkTotalsResult failure = Failure(doing, code);
    if (sqlite3_get_autocommit(db) == 0) {
        Execute(db, "ROLLBACK");
    }
    return failure;
}

NetworkTotalsResult NetworkTotalsStore::Save(std::span<const NetworkDayRow> increments) {
    for (const NetworkDayRow& row : increments) {
        if (!StoredDay(row.day)) {
            return NetworkTotalsResult::Failure(
                "Could not save the network totals: a row of network \"" + row.network +
                "\" has no valid day.");
        }
    }
    return InTransaction("save the network totals", [&] {
        SqliteStatement add(connection.get(), kAddRow);
        if (!add.Valid()) {
            return add.Prepared();
        }
        for (const NetworkDayRow& row : increments) {
            if (row.download == 0 && row.upload == 0) {
                continue;
            }
            add.Reset();
            add.Bind(1, DayKey(row.day));
            add.Bind(2, row.network);
            add.Bind(3, row.name);
            add.Bind(4, Clamped(row.download));
            add.Bind(5, Clamped(row.upload));
            if (const int code = RunToEnd(add); code != SQLITE_OK) {
                return code;
            }
        }
        return SQLITE_OK;
    });
}

NetworkTotalsResult NetworkTotalsStore::Rows(CalendarDay first, CalendarDay last,
                                             std::vector<NetworkDayRow>& rows) const {
    rows.clear();
    if (connection == nullptr) {
        return NetworkTotalsResult::Failure(
            "Could not read the network totals: the file is not open.");
    }
    if (!StoredDay(first) || !StoredDay(last)) {
        return NetworkTotalsResult::Failure("Could not read the network totals: no valid day.");
    }
    SqliteStatement select(connection.get(),
                           "SELECT day, network, name, download, upload FROM network_days "
                           "WHERE day BETWEEN ?1 AND ?2 ORDER BY day, network");
    if (!select.Valid()) {
        return Failure("read the network totals", select.Prepared());
    }
    select.Bind(1, DayKey(first));
    select.Bind(2, DayKey(last));
    int code = SQLITE_ROW;
    while ((code = select.Step()) == SQLITE_ROW) {
        rows.push_back({KeyDay(select.Integer(0)), std::string(select.Text(1)),
                        std::string(select.Text(2)), Count(select.Integer(3)),
                        Count(select.Integer(4))});
    }
    if (code != SQLITE_DONE) {
        rows.clear();
        return Failure("read the network totals", code);
    }
    return NetworkTotalsResult::Success();
}

NetworkTotalsResult NetworkTotalsStore::Totals(CalendarDay first, CalendarDay last,
                                               std::vector<NetworkTotal>& totals) const {
    totals.clear();
    std::vector<NetworkDayRow> rows;
    NetworkTotalsResult read = Rows(first, last, rows);
    if (!read.ok) {
        return read;
    }
    // By day then network, so the last row of a network gives its latest name.
    std::stable_sort(rows.begin(), rows.end(), [](const NetworkDayRow& a, const NetworkDayRow& b) {
        return a.network < b.network;
    });
    for (NetworkDayRow& row : rows) {
        if (totals.empty() || totals.back().network != row.network) {
            totals.push_back({std::move(row.network), {}, 0, 0});
        }
        NetworkTotal& total = totals.back();
        total.name = std::move(row.name);
        total.download = SaturatingSum(total.download, row.download);
        total.upload = SaturatingSum(total.upload, row.upload);
    }
    std::stable_sort(
        totals.begin(), totals.end(),
        [](const NetworkTotal& a, const NetworkTotal& b) { return a.Total() > b.Total(); });
    return NetworkTotalsResult::Success();
}
