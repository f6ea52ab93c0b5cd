/*
 * Keeps a registry of processes in an SQLite file, as JSON text under integer keys, so that it
 * outlives the program. The constructor opens the file, creates or checks its tables and prepares
 * the write statements; load() then reads back the rows, and the other calls change them one at a
 * time. The public calls hold mutex_ throughout, because they share the connection, the prepared
 * statements and nextKey_. The helpers execute, prepare, step and fail take no lock themselves,
 * and SQLite errors they meet become std::runtime_error.
 */
#include "Store.h"

#include <sqlite3.h>

#include <stdexcept>

namespace srvd {

namespace {

// A statement's bindings and state are reset on every path out of a call.
struct Reset
{
    sqlite3_stmt* statement;
    ~Reset()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

std::string columnText(sqlite3_stmt* statement, int column)
{
    // The text is fetched before its size, so the byte count belongs to the UTF-8 form. SQL NULL
    // gives a null pointer and becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass temporaries such as body.dump(),
    // which are gone before the statement is stepped.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

} // namespace

Store::Store(const std::string& file)
    : file_(file)
{
    // FULLMUTEX is not needed: every use of the connection is under mutex_.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; it is null only when SQLite could not allocate it.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("cannot open the registry " + file + ": " + message);
    }
    try {
        // A lock held by another connection is waited for up to 1000 ms before a statement fails
        // as busy.
        sqlite3_busy_timeout(db_, 1000);
        // One srvd per data directory: the lock is taken by the first read and held, which
        // also spares every commit its file locks.
        execute("PRAGMA locking_mode=EXCLUSIVE");
        // WAL: a commit appends to the log and syncs it once; FULL makes that sync part of
        // every commit, so what a call has written survives a crash of the machine too.
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA synchronous=FULL");
        // The log is kept at its size when srvd stops: a commit that overwrites it syncs
        // only its data, one that makes it grow the file system's metadata too (measured
        // about twice as slow).
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sqlite3_stmt* version = prepare("PRAGMA user_version");
        int found = 0;
        if (sqlite3_step(version) == SQLITE_ROW)
            found = sqlite3_column_int(version, 0);
        sqlite3_finalize(version);
        // A new database reports user_version 0. The tables, the single service row and the
        // version are committed together, so an interrupted setup leaves 0 and is done again at
        // the next start.
        if (found == 0) {
            execute("BEGIN IMMEDIATE");
            execute("CREATE TABLE IF NOT EXISTS process ("
                    " key INTEGER PRIMARY KEY,"
                    " id TEXT NOT NULL,"
                    " single INTEGER NOT NULL,"
                    " body TEXT NOT NULL,"
                    " job TEXT)");
            execute("CREATE TABLE IF NOT EXISTS service (stopped INTEGER NOT NULL)");
            execute("INSERT INTO service VALUES (0)");
            execute(("PRAGMA user_version=" + std::to_string(kFormatVersion)).c_str());
            execute("COMMIT");
        } else if (found != kFormatVersion) {
            throw std::runtime_error("the registry " + file + " has format " + std::to_string(found)
                                     + ", this srvd reads format " + std::to_string(kFormatVersion));
        }
        // On an empty table max(key) is NULL, which reads as 0, so the first key is 1; with a
        // highest key of 7 the next is 8.
        sqlite3_stmt* last = prepare("SELECT max(key) FROM process");
        if (sqlite3_step(last) == SQLITE_ROW)
            nextKey_ = sqlite3_column_int64(last, 0) + 1;
        sqlite3_finalize(last);
        insert_ = prepare("INSERT INTO process (key, id, single, body) VALUES (?, ?, ?, ?)");
        deleteSingle_ = prepare("DELETE FROM process WHERE single = 1");
        delete_ = prepare("DELETE FROM process WHERE key = ?");
        setJob_ = prepare("UPDATE process SET job = ? WHERE key = ?");
    } catch (...) {
        // The destructor does not run when a constructor throws, so cleanup is repeated here.
        // Statements go first, since sqlite3_close refuses a connection that still has some;
        // finalizing a null one does nothing.
        for (sqlite3_stmt* statement : {insert_, deleteSingle_, delete_, setJob_})
            sqlite3_finalize(statement);
        sqlite3_close(db_);
        throw;
    }
}

Store::~Store()
{
    for (sqlite3_stmt* statement : {insert_, deleteSingle_, delete_, setJob_})
        sqlite3_finalize(statement);
    sqlite3_close(db_);
}

void Store::fail(const std::string& what)
{
    // sqlite3_errmsg describes the connection's latest failed call, so this has to run before
    // another SQLite call replaces the message.
    throw std::runtime_error("cannot " + what + " in the registry " + file_ + ": " + sqlite3_errmsg(db_));
}

void Store::execute(const char* sql)
{
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(std::string("run \"") + sql + "\"");
}

sqlite3_stmt* Store::prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
        fail(std::string("prepare \"") + sql + "\"");
    return statement;
}

void Store::step(sqlite3_stmt* statement)
{
    // These writes return no rows, so success is SQLITE_DONE. The message is built before the
    // caller's Reset runs during unwinding.
    if (sqlite3_step(statement) != SQLITE_DONE)
        fail("write");
}

std::vector<Store::Row> Store::load()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Row> rows;
    sqlite3_stmt* select = prepare("SELECT key, id, single, body, job FROM process ORDER BY key");
    int result;
    while ((result = sqlite3_step(select)) == SQLITE_ROW) {
        Row row;
        row.key = sqlite3_column_int64(select, 0);
        row.id = columnText(select, 1);
        row.single = sqlite3_column_int(select, 2) != 0;
        // With exceptions off, malformed JSON gives a discarded value instead of throwing. Such a
        // body becomes an empty object and such a job null, so one unreadable row does not stop
        // the others from loading.
        row.body = nlohmann::json::parse(columnText(select, 3), nullptr, false);
        if (sqlite3_column_type(select, 4) != SQLITE_NULL)
            row.job = nlohmann::json::parse(columnText(select, 4), nullptr, false);
        if (!row.body.is_object())
            row.body = nlohmann::json::object();
        if (row.job.is_discarded())
            row.job = nullptr;
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(select);
    // The loop also ends on an error; throwing here keeps a partial list from passing as the whole
    // registry.
    if (result != SQLITE_DONE)
        fail("read");
    return rows;
}

std::int64_t Store::add(const std::string& id, const nlohmann::json& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Reset reset{insert_};
    const std::int64_t key = nextKey_;
    sqlite3_bind_int64(insert_, 1, key);
    bindText(insert_, 2, id);
    sqlite3_bind_int(insert_, 3, 0);
    bindText(insert_, 4, body.dump());
    step(insert_);
    // Advanced only after the insert succeeded, so a failed add leaves the key for the next one.
    ++nextKey_;
    return key;
}

// Deletes the rows marked single and inserts the new one in one transaction, so a failure keeps
// the old row. The new row gets a fresh key, not the old one's.
std::int64_t Store::replaceSingle(const nlohmann::json& body)
{
    std::lock_guard<std::mutex> lock(mutex_);
    execute("BEGIN IMMEDIATE");
    try {
        {
            const Reset reset{deleteSingle_};
            step(deleteSingle_);
        }
        const Reset reset{insert_};
        const std::int64_t key = nextKey_;
        sqlite3_bind_int64(insert_, 1, key);
        bindText(insert_, 2, "single");
        sqlite3_bind_int(insert_, 3, 1);
        bindText(insert_, 4, body.dump());
        step(insert_);
        execute("COMMIT");
        ++nextKey_;
        return key;
    } catch (...) {
        // Both Reset objects are already destroyed here, so no statement is active. The rollback's
        // own result is ignored in favour of the first error.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void Store::remove(std::int64_t key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Reset reset{delete_};
    sqlite3_bind_int64(delete_, 1, key);
    // A key without a row deletes nothing and still counts as success; the same holds for the
    // update in setJob.
    step(delete_);
}

void Store::setJob(std::int64_t key, const nlohmann::json& job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Reset reset{setJob_};
    bindText(setJob_, 1, job.dump());
    sqlite3_bind_int64(setJob_, 2, key);
    step(setJob_);
}

// Reads the stop mark and clears it, so a second call returns false until recordStop sets it
// again. The table is written only when the mark was set.
bool Store::takeStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_stmt* select = prepare("SELECT stopped FROM service");
    const bool stopped = sqlite3_step(select) == SQLITE_ROW && sqlite3_column_int(select, 0) != 0;
    sqlite3_finalize(select);
    if (stopped)
        execute("UPDATE service SET stopped = 0");
    return stopped;
}

void Store::recordStop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    execute("UPDATE service SET stopped = 1");
}

} // namespace srvd
