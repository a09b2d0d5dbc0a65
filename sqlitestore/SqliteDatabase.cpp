#include "sqlitestore/SqliteDatabase.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "sqlitestore/SqliteStatement.h"
#include "storage/FileDescriptor.h"

namespace {

// A write waits this long for another connection's write to end before it reports the database
// busy; short, as the stores' saves run on the window's thread.
constexpr int kBusyWaitMs = 250;

bool IsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Runs statements that return no rows; SQLite's result code.
int Execute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

SqliteResult Failed(std::string why) {
    return {false, std::move(why)};
}

// Reads `PRAGMA user_version` into `version`; SQLite's result code, SQLITE_OK once read.
int ReadVersion(sqlite3* db, int& version) {
    SqliteStatement read(db, "PRAGMA user_version");
    int code = read.Valid() ? read.Step() : read.Prepared();
    if (code == SQLITE_ROW) {
        version = static_cast<int>(read.Integer(0));
        code = read.RunToEnd();
    }
    return code;
}

// Runs `PRAGMA quick_check`; SQLite's result code. When the check finds anything, `problem`
// holds its first finding in one line (it may begin "*** in database main ***" on a line of
// its own): line ends as "; ", at most 200 bytes, never empty.
int QuickCheck(sqlite3* db, std::string& problem) {
    problem.clear();
    SqliteStatement check(db, "PRAGMA quick_check");
    int code = check.Valid() ? check.Step() : check.Prepared();
    if (code == SQLITE_ROW) {
        if (const std::string_view first = check.Text(0); first != "ok") {
            for (const char c : first.substr(0, 200)) {
                problem += c == '\n' ? std::string("; ") : std::string(c == '\r' ? 0 : 1, c);
            }
            problem = problem.empty() ? "quick check failed" : problem;
        }
        code = check.RunToEnd();
    }
    return code;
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

void SqliteDatabase::ConnectionClose::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

SqliteDatabase::SqliteDatabase(Kind kind) : kind(std::move(kind)) {}
SqliteDatabase::~SqliteDatabase() = default;

void SqliteDatabase::Close() {
    connection.reset();
}

SqliteResult SqliteDatabase::Failure(const std::string& doing, int code) const {
    std::string why = connection != nullptr ? sqlite3_errmsg(connection.get()) : "";
    if (why.empty() || why == "not an error") {
        why = sqlite3_errstr(code);
    }
    return Failed("Could not " + doing + " (" + path + "): " + why + ".");
}

SqliteResult SqliteDatabase::Open(const std::string& dataDirectory) {
    Close();
    const std::string directory = DirectoryName(dataDirectory);
    path = directory + "/" + kind.fileName;
    if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return Failed("Could not make the folder for the " + kind.contents + " (" + directory +
                      "): " + std::strerror(errno) + ".");
    }

    SqliteResult failure;
    Found found = Connect(failure);
    std::string notice;
    if (found == Found::Damaged) {
        Close();
        const std::string aside = path + ".damaged-" + LocalTimeSuffix();
        std::string target = aside;
        for (int attempt = 2; !RenameNoReplace(path, target); ++attempt) {
            if (errno != EEXIST || attempt > 100) {
                return Failed("The " + kind.contents + " file " + path +
                              " is damaged and could not be set aside: " + std::strerror(errno) +
                              ".");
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
        notice = "The " + kind.contents + " file was damaged; it has been kept as " + target +
                 " and " + kind.contents + " start afresh.";
        found = Connect(failure);
        if (found == Found::Damaged) {
            failure = Failed("Could not start a fresh " + kind.contents + " file (" + path + ").");
        }
    }
    if (found != Found::Usable) {
        Close();
        return failure;
    }
    if (SqliteResult made = MakeSchema(); !made.ok) {
        Close();
        return made;
    }
    return {true, std::move(notice)};
}

SqliteResult SqliteDatabase::OpenReadOnly(const std::string& dataDirectory, bool& missing) {
    Close();
    missing = false;
    path = DirectoryName(dataDirectory) + "/" + kind.fileName;
    const std::string reading = "read the " + kind.contents;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            missing = true;
            return Failed("No " + kind.contents + " have been kept yet: " + path +
                          " does not exist.");
        }
        return Failed("Could not " + reading + " (" + path + "): " + std::strerror(errno) + ".");
    }
    if (!S_ISREG(status.st_mode)) {
        return Failed("Could not " + reading + " (" + path + "): not a regular file.");
    }
    // A writer's log holds rows the file does not have yet, and its index tells which: both
    // are used as they are. Without a log there is no writer and nothing to fold in, and the
    // file is opened immutable, since SQLite would otherwise make a log and an index beside a
    // WAL database and leave them there. A log without its index is what a writer that died
    // leaves; reading it would make the index, so it is left to the program's next open.
    const bool log = Exists(path + "-wal");
    if (log && !Exists(path + "-shm")) {
        return Failed(
            "Could not " + reading + " (" + path +
            "): its log has no index beside it; Ratewick folds the log in when it next starts.");
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(FileUri(path, log ? "mode=ro" : "mode=ro&immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection.reset(db);
    const auto failed = [&](const std::string& doing, int code) {
        SqliteResult failure = Failure(doing, code);
        Close();
        return failure;
    };
    if (opened != SQLITE_OK) {
        return failed(reading, opened);
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    // Even as the last connection a reader must not fold the log in or remove it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    const auto damaged = [&](const std::string& why) {
        Close();
        return Failed("The " + kind.contents + " file " + path + " is damaged (" + why +
                      "); it is left as it is.");
    };
    int version = 0;
    const int versionRead = ReadVersion(db, version);
    if (IsDamage(versionRead)) {
        return damaged(sqlite3_errstr(versionRead));
    }
    if (versionRead != SQLITE_OK) {
        return failed(reading, versionRead);
    }
    if (version > kind.schemaVersion) {
        Close();
        return Failed("The " + kind.contents + " file " + path +
                      " was written by a later version of Ratewick (schema " +
                      std::to_string(version) + "); this version cannot read it.");
    }
    if (version == 0) {
        // Made, but the program ended before its tables were: nothing was ever kept in it.
        Close();
        missing = true;
        return Failed("No " + kind.contents + " have been kept yet: " + path + " holds none.");
    }
    std::string problem; // what a failed check found
    const int code = QuickCheck(db, problem);
    if (!problem.empty() || IsDamage(code)) {
        return damaged(problem.empty() ? sqlite3_errstr(code) : problem);
    }
    if (code != SQLITE_OK) {
        return failed("check the " + kind.contents, code);
    }
    return {true, {}};
}

SqliteDatabase::Found SqliteDatabase::Connect(SqliteResult& failure) {
    const bool existed = Exists(path);
    // Made by hand so that it is 0600 from its first moment (SQLite would apply the umask to
    // 0644); the log and its index then take this mode from it.
    if (!existed) {
        if (std::string why = OwnerOnlyFile(path, true); !why.empty()) {
            failure = Failed("Could not make the " + kind.contents + " file: " + why + ".");
            return Found::Failed;
        }
    }
    sqlite3* db = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection.reset(db);
    if (opened != SQLITE_OK) {
        failure = Failure("open the " + kind.contents, opened);
        return Found::Failed;
    }
    sqlite3_busy_timeout(db, kBusyWaitMs);
    // Until the file has passed its checks, a close must not fold the log into it (or delete
    // the log): a damaged file is set aside, and a later version's left, byte for byte.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    // The version first: a later schema's file is refused before anything could change it.
    int version = 0;
    const int versionRead = ReadVersion(db, version);
    if (IsDamage(versionRead)) {
        return Found::Damaged;
    }
    if (versionRead != SQLITE_OK) {
        failure = Failure("read the " + kind.contents, versionRead);
        return Found::Failed;
    }
    if (version > kind.schemaVersion) {
        failure = Failed("The " + kind.contents + " file " + path +
                         " was written by a later version of Ratewick (schema " +
                         std::to_string(version) + "); it is left as it is and " + kind.contents +
                         " are not kept.");
        return Found::Failed;
    }
    std::string problem;
    const int checked = QuickCheck(db, problem);
    if (!problem.empty() || IsDamage(checked)) {
        return Found::Damaged;
    }
    if (checked != SQLITE_OK) {
        failure = Failure("check the " + kind.contents, checked);
        return Found::Failed;
    }
    if (existed) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            if (std::string why = OwnerOnlyFile(path + suffix, false); !why.empty()) {
                failure =
                    Failed("Could not make the " + kind.contents + " private to you: " + why + ".");
                return Found::Failed;
            }
        }
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return Found::Usable;
}

SqliteResult SqliteDatabase::MakeSchema() {
    sqlite3* db = connection.get();
    {
        SqliteStatement wal(db, "PRAGMA journal_mode = WAL");
        const int code = wal.Valid() ? wal.Step() : wal.Prepared();
        if (code != SQLITE_ROW) {
            return Failure("open the " + kind.contents, code);
        }
        if (wal.Text(0) != "wal") {
            return Failed("Could not open the " + kind.contents + " (" + path +
                          "): the file system does not allow its log.");
        }
    }
    // Every commit reaches the disk, as the profile files' saves do.
    if (const int code = Execute(db, "PRAGMA synchronous = FULL"); code != SQLITE_OK) {
        return Failure("open the " + kind.contents, code);
    }
    return InTransaction("set up the " + kind.contents, [&] {
        SqliteStatement read(db, "PRAGMA user_version");
        const int code = read.Valid() ? read.Step() : read.Prepared();
        if (code != SQLITE_ROW) {
            return code;
        }
        if (read.Integer(0) == kind.schemaVersion) {
            return SQLITE_OK;
        }
        return Execute(db, kind.schema.c_str());
    });
}

SqliteResult SqliteDatabase::InTransaction(const std::string& doing,
                                           const std::function<int()>& work) {
    if (connection == nullptr) {
        return Failed("Could not " + doing + ": the " + kind.contents + " file is not open.");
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
        return {true, {}};
    }
    // The message first: the rollback replaces SQLite's last error.
    SqliteResult failure = Failure(doing, code);
    if (sqlite3_get_autocommit(db) == 0) {
        Execute(db, "ROLLBACK");
    }
    return failure;
}
