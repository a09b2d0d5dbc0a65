#include "apptotals/AppTotalsStore.h"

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
CREATE TABLE app_days (
    profile TEXT NOT NULL,
    day INTEGER NOT NULL, -- the local calendar day as yyyymmdd
    app TEXT NOT NULL,
    name TEXT NOT NULL,
    download INTEGER NOT NULL CHECK (typeof(download) = 'integer' AND download >= 0),
    upload INTEGER NOT NULL CHECK (typeof(upload) = 'integer' AND upload >= 0),
    PRIMARY KEY (profile, day, app)
) WITHOUT ROWID;
-- The rows of removed profiles, kept until a file of that name is loaded again. `removal`
-- orders the removals of one name (it is never reused); removed_at is in Unix seconds.
CREATE TABLE removed_profiles (
    removal INTEGER PRIMARY KEY AUTOINCREMENT,
    profile TEXT NOT NULL,
    removed_at INTEGER NOT NULL
);
CREATE INDEX removed_profiles_by_name ON removed_profiles (profile, removal);
CREATE TABLE removed_app_days (
    removal INTEGER NOT NULL REFERENCES removed_profiles (removal),
    day INTEGER NOT NULL,
    app TEXT NOT NULL,
    name TEXT NOT NULL,
    download INTEGER NOT NULL,
    upload INTEGER NOT NULL,
    PRIMARY KEY (removal, day, app)
) WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

constexpr const char* kAddRow =
    "INSERT INTO app_days (profile, day, app, name, download, upload) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (profile, day, app) DO UPDATE SET name = excluded.name, "
    "download = " RATEWICK_SATURATING_ADD(
        "download", "excluded.download") ", "
                                         "upload = " RATEWICK_SATURATING_ADD("upload",
                                                                             "excluded.upload");

// "WHERE true" lets the parser tell the upsert clause from a join constraint.
constexpr const char* kMoveRows =
    "INSERT INTO app_days (profile, day, app, name, download, upload) "
    "SELECT ?2, day, app, name, download, upload FROM app_days WHERE profile = ?1 AND true "
    "ON CONFLICT (profile, day, app) DO UPDATE SET "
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

void AppTotalsStore::ConnectionClose::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

AppTotalsStore::AppTotalsStore() = default;
AppTotalsStore::~AppTotalsStore() = default;

void AppTotalsStore::Close() {
    connection.reset();
}

AppTotalsResult AppTotalsStore::Failure(const std::string& doing, int code) const {
    std::string why = connection != nullptr ? sqlite3_errmsg(connection.get()) : "";
    if (why.empty() || why == "not an error") {
        why = sqlite3_errstr(code);
    }
    return AppTotalsResult::Failure("Could not " + doing + " (" + path + "): " + why + ".");
}

AppTotalsResult AppTotalsStore::Open(const std::string& dataDirectory) {
    Close();
    const std::string directory = DirectoryName(dataDirectory);
    path = directory + "/" + kFileName;
    if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return AppTotalsResult::Failure("Could not make the folder for the application totals (" +
                                        directory + "): " + std::strerror(errno) + ".");
    }

    AppTotalsResult failure;
    Found found = Connect(failure);
    std::string notice;
    if (found == Found::Damaged) {
        Close();
        const std::string aside = path + ".damaged-" + LocalTimeSuffix();
        std::string target = aside;
        for (int attempt = 2; !RenameNoReplace(path, target); ++attempt) {
            if (errno != EEXIST || attempt > 100) {
                return AppTotalsResult::Failure(
                    "The application totals file " + path +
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
        notice = "The application totals file was damaged; it has been kept as " + target +
                 " and application totals start afresh.";
        found = Connect(failure);
        if (found == Found::Damaged) {
            failure = AppTotalsResult::Failure("Could not start a fresh application totals file (" +
                                               path + ").");
        }
    }
    if (found != Found::Usable) {
        Close();
        return failure;
    }
    if (AppTotalsResult made = MakeSchema(); !made.ok) {
        Close();
        return made;
    }
    return AppTotalsResult::Success(std::move(notice));
}

AppTotalsResult AppTotalsStore::OpenReadOnly(const std::string& dataDirectory, bool& missing) {
    Close();
    missing = false;
    path = DirectoryName(dataDirectory) + "/" + kFileName;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            missing = true;
            return AppTotalsResult::Failure("No application totals have been kept yet: " + path +
                                            " does not exist.");
        }
        return AppTotalsResult::Failure("Could not read the application totals (" + path +
                                        "): " + std::strerror(errno) + ".");
    }
    if (!S_ISREG(status.st_mode)) {
        return AppTotalsResult::Failure("Could not read the application totals (" + path +
                                        "): not a regular file.");
    }
    // A writer's log holds rows the file does not have yet, and its index tells which: both
    // are used as they are. Without a log there is no writer and nothing to fold in, and the
    // file is opened immutable, since SQLite would otherwise make a log and an index beside a
    // WAL database and leave them there. A log without its index is what a writer that died
    // leaves; reading it would make the index, so it is left to the program's next open.
    const bool log = Exists(path + "-wal");
    if (log && !Exists(path + "-shm")) {
        return AppTotalsResult::Failure(
            "Could not read the application totals (" + path +
            "): its log has no index beside it; Ratewick folds the log in when it next starts.");
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(FileUri(path, log ? "mode=ro" : "mode=ro&immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection.reset(db);
    if (opened != SQLITE_OK) {
        AppTotalsResult failure = Failure("read the application totals", opened);
        Close();
        return failure;
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    // Even as the last connection a reader must not fold the log in or remove it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    const auto damaged = [&](const std::string& why) {
        Close();
        return AppTotalsResult::Failure("The application totals file " + path + " is damaged (" +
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
            AppTotalsResult failure = Failure("read the application totals", code);
            Close();
            return failure;
        }
    }
    if (version > kSchemaVersion) {
        Close();
        return AppTotalsResult::Failure("The application totals file " + path +
                                        " was written by a later version of Ratewick (schema " +
                                        std::to_string(version) +
                                        "); this version cannot read it.");
    }
    if (version == 0) {
        // Made, but the program ended before its tables were: nothing was ever kept in it.
        Close();
        missing = true;
        return AppTotalsResult::Failure("No application totals have been kept yet: " + path +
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
        AppTotalsResult failure = Failure("check the application totals", code);
        Close();
        return failure;
    }
    return AppTotalsResult::Success();
}

AppTotalsStore::Found AppTotalsStore::Connect(AppTotalsResult& failure) {
    const bool existed = Exists(path);
    // Made by hand so that it is 0600 from its first moment (SQLite would apply the umask to
    // 0644); the log and its index then take this mode from it.
    if (!existed) {
        if (std::string why = OwnerOnlyFile(path, true); !why.empty()) {
            failure = AppTotalsResult::Failure(
                "Could not make the application totals file: " + why + ".");
            return Found::Failed;
        }
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection.reset(db);
    if (opened != SQLITE_OK) {
        failure = Failure("open the application totals", opened);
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
            failure = Failure("read the application totals", code);
            return Found::Failed;
        }
    }
    if (version > kSchemaVersion) {
        failure = AppTotalsResult::Failure(
            "The application totals file " + path +
            " was written by a later version of Ratewick (" + "schema " + std::to_string(version) +
            "); it is left as it is and application totals are not kept.");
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
            failure = Failure("check the application totals", code);
            return Found::Failed;
        }
    }
    if (existed) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (std::string why = OwnerOnlyFile(path + suffix, false); !why.empty()) {
                failure = AppTotalsResult::Failure(
                    "Could not make the application totals private to you: " + why + ".");
                return Found::Failed;
            }
        }
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return Found::Usable;
}

AppTotalsResult AppTotalsStore::MakeSchema() {
    sqlite3* db = connection.get();
    {
        SqliteStatement wal(db, "PRAGMA journal_mode = WAL");
        const int code = wal.Valid() ? wal.Step() : wal.Prepared();
        if (code != SQLITE_ROW) {
            return Failure("open the application totals", code);
        }
        if (wal.Text(0) != "wal") {
            return AppTotalsResult::Failure("Could not open the application totals (" + path +
                                            "): the file system does not allow its log.");
        }
    }
    // Every commit reaches the disk, as the profile files' saves do.
    if (const int code = Execute(db, "PRAGMA synchronous = FULL"); code != SQLITE_OK) {
        return Failure("open the application totals", code);
    }
    return InTransaction("set up the application totals", [&] {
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

AppTotalsResult AppTotalsStore::InTransaction(const std::string& doing,
                                              const std::function<int()>& work) {
    if (connection == nullptr) {
        return AppTotalsResult::Failure("Could not " + doing +
                                        ": the application totals file is not open.");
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
        return AppTotalsResult::Success();
    }
    // The message first: the rollback replaces SQLite's last error.
    AppTotalsResult failure = Failure(doing, code);
    if (sqlite3_get_autocommit(db) == 0) {
        Execute(db, "ROLLBACK");
    }
    return failure;
}

AppTotalsResult AppTotalsStore::Save(std::span<const AppDayRow> increments) {
    for (const AppDayRow& row : increments) {
        if (!StoredDay(row.day)) {
            return AppTotalsResult::Failure(
                "Could not save the application totals: a row of profile \"" + row.profile +
                "\" has no valid day.");
        }
    }
    return InTransaction("save the application totals", [&] {
        SqliteStatement add(connection.get(), kAddRow);
        if (!add.Valid()) {
            return add.Prepared();
        }
        for (const AppDayRow& row : increments) {
            if (row.download == 0 && row.upload == 0) {
                continue;
            }
            add.Reset();
            add.Bind(1, row.profile);
            add.Bind(2, DayKey(row.day));
            add.Bind(3, row.app);
            add.Bind(4, row.name);
            add.Bind(5, Clamped(row.download));
            add.Bind(6, Clamped(row.upload));
            if (const int code = RunToEnd(add); code != SQLITE_OK) {
                return code;
            }
        }
        return SQLITE_OK;
    });
}

AppTotalsResult AppTotalsStore::Rows(const std::string& profile, CalendarDay first,
                                     CalendarDay last, std::vector<AppDayRow>& rows) const {
    rows.clear();
    if (connection == nullptr) {
        return AppTotalsResult::Failure(
            "Could not read the application totals: the file is not open.");
    }
    if (!StoredDay(first) || !StoredDay(last)) {
        return AppTotalsResult::Failure("Could not read the application totals: no valid day.");
    }
    SqliteStatement select(connection.get(),
                           "SELECT day, app, name, download, upload FROM app_days "
                           "WHERE profile = ?1 AND day BETWEEN ?2 AND ?3 ORDER BY day, app");
    if (!select.Valid()) {
        return Failure("read the application totals", select.Prepared());
    }
    select.Bind(1, profile);
    select.Bind(2, DayKey(first));
    select.Bind(3, DayKey(last));
    int code = SQLITE_ROW;
    while ((code = select.Step()) == SQLITE_ROW) {
        rows.push_back({profile, KeyDay(select.Integer(0)), std::string(select.Text(1)),
                        std::string(select.Text(2)), Count(select.Integer(3)),
                        Count(select.Integer(4))});
    }
    if (code != SQLITE_DONE) {
        rows.clear();
        return Failure("read the application totals", code);
    }
    return AppTotalsResult::Success();
}

AppTotalsResult AppTotalsStore::Totals(const std::string& profile, CalendarDay first,
                                       CalendarDay last, std::vector<AppTotal>& totals) const {
    totals.clear();
    std::vector<AppDayRow> rows;
    AppTotalsResult read = Rows(profile, first, last, rows);
    if (!read.ok) {
        return read;
    }
    // By day then application, so the last row of an application gives its latest name.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const AppDayRow& a, const AppDayRow& b) { return a.app < b.app; });
    for (AppDayRow& row : rows) {
        if (totals.empty() || totals.back().app != row.app) {
            totals.push_back({std::move(row.app), {}, 0, 0});
        }
        AppTotal& total = totals.back();
        total.name = std::move(row.name);
        total.download = SaturatingSum(total.download, row.download);
        total.upload = SaturatingSum(total.upload, row.upload);
    }
    std::stable_sort(totals.begin(), totals.end(),
                     [](const AppTotal& a, const AppTotal& b) { return a.Total() > b.Total(); });
    return AppTotalsResult::Success();
}

AppTotalsResult AppTotalsStore::RenameProfile(const std::string& from, const std::string& to) {
    if (from == to) {
        return AppTotalsResult::Success();
    }
    return InTransaction("rename the profile's application totals", [&] {
        SqliteStatement move(connection.get(), kMoveRows);
        if (!move.Valid()) {
            return move.Prepared();
        }
        move.Bind(1, from);
        move.Bind(2, to);
        if (const int code = RunToEnd(move); code != SQLITE_OK) {
            return code;
        }
        SqliteStatement remove(connection.get(), "DELETE FROM app_days WHERE profile = ?1");
        if (!remove.Valid()) {
            return remove.Prepared();
        }
        remove.Bind(1, from);
        return RunToEnd(remove);
    });
}

AppTotalsResult AppTotalsStore::RemoveProfile(const std::string& name) {
    return InTransaction("set the removed profile's application totals aside", [&] {
        sqlite3* db = connection.get();
        SqliteStatement any(db, "SELECT EXISTS (SELECT 1 FROM app_days WHERE profile = ?1)");
        if (!any.Valid()) {
            return any.Prepared();
        }
        any.Bind(1, name);
        if (const int code = any.Step(); code != SQLITE_ROW) {
            return code;
        }
        if (any.Integer(0) == 0) {
            return SQLITE_OK;
        }
        SqliteStatement record(
            db, "INSERT INTO removed_profiles (profile, removed_at) VALUES (?1, ?2)");
        if (!record.Valid()) {
            return record.Prepared();
        }
        record.Bind(1, name);
        record.Bind(2, static_cast<std::int64_t>(std::time(nullptr)));
        if (const int code = RunToEnd(record); code != SQLITE_OK) {
            return code;
        }
        const std::int64_t removal = sqlite3_last_insert_rowid(db);
        SqliteStatement keep(db, "INSERT INTO removed_app_days "
                                 "SELECT ?2, day, app, name, download, upload FROM app_days "
                                 "WHERE profile = ?1");
        SqliteStatement remove(db, "DELETE FROM app_days WHERE profile = ?1");
        for (SqliteStatement* step : {&keep, &remove}) {
            if (!step->Valid()) {
                return step->Prepared();
            }
            step->Bind(1, name);
        }
        keep.Bind(2, removal);
        if (const int code = RunToEnd(keep); code != SQLITE_OK) {
            return code;
        }
        return RunToEnd(remove);
    });
}

AppTotalsResult AppTotalsStore::RestoreProfile(const std::string& name, bool& restored) {
    restored = false;
    bool brought = false;
    AppTotalsResult result = InTransaction("bring back the profile's application totals", [&] {
        sqlite3* db = connection.get();
        SqliteStatement latest(db, "SELECT removal FROM removed_profiles WHERE profile = ?1 "
                                   "ORDER BY removal DESC LIMIT 1");
        SqliteStatement own(db, "SELECT EXISTS (SELECT 1 FROM app_days WHERE profile = ?1)");
        for (SqliteStatement* step : {&latest, &own}) {
            if (!step->Valid()) {
                return step->Prepared();
            }
            step->Bind(1, name);
        }
        int code = latest.Step();
        if (code != SQLITE_ROW) {
            return code == SQLITE_DONE ? SQLITE_OK : code;
        }
        const std::int64_t removal = latest.Integer(0);
        if (code = own.Step(); code != SQLITE_ROW) {
            return code;
        }
        if (own.Integer(0) != 0) {
            return SQLITE_OK;
        }
        SqliteStatement bring(db, "INSERT INTO app_days "
                                  "SELECT ?1, day, app, name, download, upload "
                                  "FROM removed_app_days WHERE removal = ?2");
        SqliteStatement dropRows(db, "DELETE FROM removed_app_days WHERE removal = ?2");
        SqliteStatement dropRecord(db, "DELETE FROM removed_profiles WHERE removal = ?2");
        for (SqliteStatement* step : {&bring, &dropRows, &dropRecord}) {
            if (!step->Valid()) {
                return step->Prepared();
            }
            if (step == &bring) {
                step->Bind(1, name);
            }
            step->Bind(2, removal);
            if (code = RunToEnd(*step); code != SQLITE_OK) {
                return code;
            }
        }
        brought = true;
        return SQLITE_OK;
    });
    restored = result.ok && brought;
    return result;
}
