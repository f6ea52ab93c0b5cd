#pragma once

// The registry on disk: one SQLite database in the data directory ("registry.sqlite"), in
// WAL mode with synchronous=FULL, so that every change is in the log and the log on disk
// when the call returns, and a crash at any moment leaves the last committed state. One
// row per process of either layout, keyed by a number that one run of srvd never uses
// twice (so a late write for a replaced single process cannot reach the new one), which
// also gives the order of creation. The format's version is the database's user_version.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace srvd {

class Store
{
public:
    /// The version of the format written; a database of another version is refused.
    static constexpr int kFormatVersion = 1;

    struct Row
    {
        std::int64_t key = 0;
        std::string id;        ///< 16 hex digits, or "single"
        bool single = false;   ///< of the single-process layout
        nlohmann::json body;   ///< "name", "type", "params", "baseProgram", "version"
        nlohmann::json job;    ///< the last job (JobHandle::record()), null before the first
    };

    /// Opens (or creates) \a file. Throws std::runtime_error naming the file.
    explicit Store(const std::string& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Every row, oldest first.
    std::vector<Row> load();

    /// Adds a process of the process-oriented layout: its key. Throws std::runtime_error.
    std::int64_t add(const std::string& id, const nlohmann::json& body);
    /// Makes \a body the single process, in place of any other: its key.
    std::int64_t replaceSingle(const nlohmann::json& body);
    /// Removes the row \a key (nothing if it is gone).
    void remove(std::int64_t key);
    /// Records \a job as the last job of the row \a key (nothing if the row is gone).
    void setJob(std::int64_t key, const nlohmann::json& job);

    /// Whether the last srvd on this file recorded its stop (recordStop()); forgets it.
    bool takeStop();
    /// The service stops: nothing it was doing is left half done.
    void recordStop();

private:
    void execute(const char* sql);
    sqlite3_stmt* prepare(const char* sql);
    void step(sqlite3_stmt* statement);
    [[noreturn]] void fail(const std::string& what);

    std::string file_;
    sqlite3* db_ = nullptr;
    /// One connection: its statements are used by one caller at a time.
    std::mutex mutex_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* deleteSingle_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* setJob_ = nullptr;
    std::int64_t nextKey_ = 1; ///< above every key of this run
};

} // namespace srvd
