/*
 * db_manager.cc - the database manager: owns the one SQLite connection per
 * database file, opens them at start-up, creates and upgrades the tables,
 * and runs statements for the table modules under one recursive lock.
 */
#include "db_manager.h"

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "box.h"
#include "db_internal.h"
#include "sysconfig.h"
#include "table_my_love.h"
#include "table_peq.h"
#include "table_song.h"
#include "util.h"

db_manager_t g_db{};

namespace {

const char *const k_db_files[DB_NUM] = {"song.db", "dic.db", "ebook.db", "sysconfig.db"};

/* How long a connection waits for a lock another connection holds. */
constexpr int k_busy_wait_ms = 5000;

/* The list tables whose three-column layout of an earlier firmware cannot
 * be read by the current queries. */
const int k_checked_lists[] = {0, 3};

bool valid_index(int index)
{
    return index >= 0 && index < DB_NUM;
}

/* mkdir -p with mode 0755 for every level it has to create. */
bool make_dirs(const std::string &path)
{
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty())
            continue;
        if (mkdir(part.c_str(), 0755) == 0)
            chmod(part.c_str(), 0755); /* whatever the umask */
        else if (errno != EEXIST)
            return false;
    }
    return dir_exists(path.c_str()) != 0;
}

} // namespace

/* ---- internal helpers ---------------------------------------------------- */

sqlite3 *db_checked_handle(int index)
{
    if (!valid_index(index)) {
        log_error("no datebase %d!", index);
        log_error("get_db %d failed", index);
        return nullptr;
    }
    if (!g_db.handle[index]) {
        log_error("get_db %d failed", index);
        return nullptr;
    }
    if (!g_db.open[index]) {
        log_error("db %d no open!", index);
        return nullptr;
    }
    return g_db.handle[index];
}

int bind_text_or_null(sqlite3_stmt *stmt, int param, const char *text)
{
    if (!text)
        return sqlite3_bind_null(stmt, param);
    return sqlite3_bind_text(stmt, param, text, -1, SQLITE_STATIC);
}

namespace {

/* db_query_int's work on a handle that the caller holds open (and locked
 * as its kind of access needs). */
int query_int(sqlite3 *db, const char *sql, int64_t *out, const char *text1, const char *text2)
{
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) {
        log_error("prepare %s failed: %s", sql, sqlite3_errmsg(db));
        return rc;
    }
    const char *texts[] = {text1, text2};
    int params = sqlite3_bind_parameter_count(stmt.get());
    for (int i = 0; i < params && i < 2; i++)
        bind_text_or_null(stmt.get(), i + 1, texts[i]);
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        if (out)
            *out = sqlite3_column_int64(stmt.get(), 0);
        return SQLITE_OK;
    }
    if (rc == SQLITE_DONE)
        return SQLITE_OK;
    log_error("exec %s failed!", sql);
    log_error("err_msg: %s", sqlite3_errmsg(db));
    return rc;
}

} // namespace

int db_query_int(int index, const char *sql, int64_t *out, const char *text1, const char *text2)
{
    auto guard = db_lock();
    sqlite3 *db = db_checked_handle(index);
    if (!db)
        return -1;
    return query_int(db, sql, out, text1, text2);
}

int db_query_path(const char *sql, int id, char *buf, size_t size)
{
    if (!buf || size == 0)
        return -1;
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, sql);
    if (!stmt) {
        log_error("Failed to prepare SQL statement: %s", db_errmsg(DB_SONG));
        return -1;
    }
    if (sqlite3_bind_int(stmt.get(), 1, id) != SQLITE_OK) {
        log_error("Failed to bind ID parameter: %s", db_errmsg(DB_SONG));
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        log_error("Query failed or no rows found for song ID: %d", id);
        return -1;
    }
    const unsigned char *path = sqlite3_column_text(stmt.get(), 0);
    if (!path) {
        log_error("No path found for song ID: %d", id);
        return -1;
    }
    size_t len = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0));
    if (len >= size) {
        log_error("Path is too long for the provided buffer.");
        return -1;
    }
    memcpy(buf, path, len + 1);
    return 0;
}

std::string sql_quote_identifier(const char *name)
{
    std::string out = "\"";
    for (const char *p = name; p && *p; p++) {
        if (*p == '"')
            out += '"';
        out += *p;
    }
    out += '"';
    return out;
}

const char *db_errmsg(int index)
{
    if (!valid_index(index) || !g_db.handle[index])
        return "";
    return sqlite3_errmsg(g_db.handle[index]);
}

SqliteStmt db_prepare(int index, const char *sql, int *rc)
{
    sqlite3 *db = valid_index(index) ? g_db.handle[index] : nullptr;
    if (!db) {
        if (rc)
            *rc = SQLITE_MISUSE;
        return SqliteStmt();
    }
    sqlite3_stmt *raw = nullptr;
    int r = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    if (rc)
        *rc = r;
    if (r != SQLITE_OK) {
        sqlite3_finalize(raw);
        return SqliteStmt();
    }
    return SqliteStmt(raw);
}

/* ---- transactions -------------------------------------------------------- */

DbTransaction::DbTransaction(int index) : lock_(g_db.lock)
{
    db_ = valid_index(index) ? g_db.handle[index] : nullptr;
    if (!db_) {
        begin_rc_ = -1;
        return;
    }
    if (!sqlite3_get_autocommit(db_))
        return; /* an outer transaction of this thread: join it */
    char *err = nullptr;
    begin_rc_ = sqlite3_exec(db_, "begin", nullptr, nullptr, &err);
    if (begin_rc_ == SQLITE_OK) {
        owner_ = true;
    } else {
        log_error("exec begin failed!");
        log_error("err_msg: %s", err ? err : "");
    }
    sqlite3_free(err);
}

DbTransaction::~DbTransaction()
{
    if (owner_ && !done_)
        rollback();
}

int DbTransaction::commit()
{
    if (!db_)
        return -1;
    if (!owner_ || done_)
        return SQLITE_OK;
    done_ = true;
    char *err = nullptr;
    int rc = sqlite3_exec(db_, "commit", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        log_error("exec commit failed!");
        log_error("err_msg: %s", err ? err : "");
        rollback();
    }
    sqlite3_free(err);
    return rc;
}

void DbTransaction::rollback()
{
    done_ = true;
    /* A failed commit may already have rolled back by itself. */
    if (sqlite3_get_autocommit(db_))
        return;
    char *err = nullptr;
    if (sqlite3_exec(db_, "rollback", nullptr, nullptr, &err) != SQLITE_OK)
        log_error("rollback failed: %s", err ? err : "");
    sqlite3_free(err);
}

/* ---- connections --------------------------------------------------------- */

sqlite3 *get_db(int index)
{
    return valid_index(index) ? g_db.handle[index] : nullptr;
}

int get_db_status(int index)
{
    return valid_index(index) ? g_db.open[index] : -1;
}

void set_db_status(int index, int value)
{
    if (valid_index(index))
        g_db.open[index] = value ? 1 : 0;
}

namespace {

/* The second connection to song.db on which the phone's pages and their
 * counts are read: with the write-ahead log they see the last committed
 * state and never wait for a batch that the scanner is writing. Opened on
 * first use, closed with song.db. */
struct SongReader {
    std::mutex lock;
    sqlite3 *db = nullptr;
    std::atomic<bool> tried{false};
    unsigned epoch = 0; /* under lock: connections closed so far */
};
SongReader g_reader;

void close_song_reader()
{
    std::lock_guard<std::mutex> guard(g_reader.lock);
    if (g_reader.db)
        sqlite3_close(g_reader.db);
    g_reader.db = nullptr;
    g_reader.epoch++;
    g_reader.tried = false;
}

/* song.db is written in batches by the scanner while the phone pages it.
 * With a write-ahead log a commit appends to the log instead of syncing
 * the database and its journal, so a batch holds the connection for the
 * time of its inserts only, and readers never wait for a sync. Every
 * committed batch survives a crash of the process; after a power loss the
 * library may lack the last batches, which the next rescan brings back.
 * A file that cannot change its journal mode (read-only) keeps its own. */
void use_write_ahead_log(sqlite3 *db)
{
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

} // namespace

int open_db(int index)
{
    if (!valid_index(index)) {
        log_error("no datebase path %d!", index);
        return -1;
    }
    std::string path = box_path(std::string(DB_DIR) + k_db_files[index]);
    auto guard = db_lock();
    if (g_db.handle[index])
        return g_db.open[index] ? 0 : -1;
    sqlite3 *db = nullptr;
    /* FULLMUTEX: the serialized mode, whatever the library's default. */
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        log_error("open db %s failed!", path.c_str());
        sqlite3_close(db);
        return -1;
    }
    /* Writes here are one at a time (g_db's lock), but another connection
     * to the file may hold one of its locks for a moment: the song
     * library's reader, whose check of the log's header takes the write
     * lock while a write is under way, or a tool reading the settings. A
     * write that met one failed at once and was lost (a scanned batch, the
     * resume point); it waits for it now, as the reader waits for a write. */
    sqlite3_busy_timeout(db, k_busy_wait_ms);
    g_db.handle[index] = db;
    g_db.open[index] = 1;
    if (index == DB_SONG)
        use_write_ahead_log(db);
    return 0;
}

int close_db(int index)
{
    if (!valid_index(index))
        return -1;
    auto guard = db_lock();
    if (index == DB_SONG)
        close_song_reader();
    if (!g_db.handle[index])
        return SQLITE_OK;
    int rc = sqlite3_close(g_db.handle[index]);
    if (rc != SQLITE_OK) {
        log_error("close db %d failed: %s", index, sqlite3_errmsg(g_db.handle[index]));
        return rc;
    }
    g_db.handle[index] = nullptr;
    g_db.open[index] = 0;
    return rc;
}

void close_db_server(void)
{
    int failed = 0;
    for (int index : {DB_SONG, DB_SYSCONFIG, DB_DIC, DB_EBOOK})
        if (close_db(index) != SQLITE_OK)
            failed = 1;
    if (!failed)
        log_info("ALL db close success!");
}

int db_manager_server_init(void)
{
    /* A second start-up in one process (tests) opens the files afresh. */
    for (int index = 0; index < DB_NUM; index++)
        close_db(index);

    std::string dir = box_path(DB_DIR);
    if (!dir_exists(dir.c_str()) && !make_dirs(dir)) {
        log_error("create db failed!");
        exit(-1);
    }

    bool all_open = true;
    for (int index : {DB_SONG, DB_SYSCONFIG, DB_DIC}) {
        if (open_db(index) != 0) {
            all_open = false;
            break;
        }
    }
    if (all_open)
        log_info("ALL db open success!");

    all_table_init();
    return db_check_tables();
}

/* ---- statements ---------------------------------------------------------- */

int exec_sql(const char *sql, int index, db_row_callback callback, void *arg)
{
    auto guard = db_lock();
    sqlite3 *db = db_checked_handle(index);
    if (!db)
        return -1;
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql, callback, arg, &err);
    if (rc != SQLITE_OK) {
        log_error("exec %s failed!", sql);
        log_error("err_msg: %s", err ? err : sqlite3_errmsg(db));
    }
    sqlite3_free(err);
    return rc;
}

int db_table_exists(const char *table, int index)
{
    if (!table)
        return 0;
    int64_t count = 0;
    if (db_query_int(index, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1",
                     &count, table) != SQLITE_OK)
        return 0;
    return count == 1 ? 1 : 0;
}

void db_drop_table(const char *table, int index)
{
    if (!table)
        return;
    std::string sql = "drop table if exists " + sql_quote_identifier(table);
    exec_sql(sql.c_str(), index, nullptr, nullptr);
}

int check_table_exist(const char *table)
{
    return db_table_exists(table, DB_SONG);
}

int check_column_exist(const char *table, const char *column)
{
    if (!table || !column)
        return 0;
    int64_t count = 0;
    if (db_query_int(DB_SONG,
                     "SELECT COUNT(*) AS column_exist FROM PRAGMA_TABLE_INFO(?1) WHERE name=?2",
                     &count, table, column) != SQLITE_OK)
        return 0;
    return count == 1 ? 1 : 0;
}

int get_table_column_count(const char *table)
{
    if (!table)
        return 0;
    int64_t count = 0;
    if (db_query_int(DB_SONG, "SELECT COUNT(*) AS column_count FROM PRAGMA_TABLE_INFO(?1)", &count,
                     table) != SQLITE_OK)
        return 0;
    return static_cast<int>(count);
}

void drop_song_db_table(const char *table)
{
    db_drop_table(table, DB_SONG);
}

/* ---- start-up tables ----------------------------------------------------- */

int all_table_init(void)
{
    if (init_disk_song_table() != 0) {
        log_error("init_disk_song_table failed!");
        return 0;
    }
    if (create_my_love_table() != 0) {
        log_error("open my_love table failed!");
        return 0;
    }
    init_sys_conf_table();
    init_peq_default_presets();
    return 0;
}

int init_peq_default_presets(void)
{
    if (!db_table_exists(peq_table_name(), DB_SONG) && create_peq_table() != 0) {
        log_error("create_peq_table failed!");
        return 0;
    }
    DbTransaction tx(DB_SONG);
    for (const peq_preset_t &preset : peq_default_presets) {
        /* A failed count answers non-zero: that preset is left alone. */
        if (check_peq_exist_by_style_preset(preset.style_preset) != 0)
            continue;
        insert_peq_by_style_preset(preset.style_preset, preset.master_gain, preset.style_name,
                                   preset.params_json);
    }
    tx.commit();
    return 0;
}

int db_check_tables(void)
{
    if (check_column_exist("SONG", "IS_LOVE")) {
        log_error("song table is old, update!");
        drop_song_table();
        if (init_disk_song_table() != 0)
            log_error("init_disk_song_table failed!");
    }
    for (int list : k_checked_lists) {
        char table[32];
        snprintf(table, sizeof table, "LIST_SONG_%d", list);
        if (get_table_column_count(table) == 3) {
            log_error("list_id:%d is old, update!", list);
            db_drop_table(table, DB_SONG);
        }
    }
    return 0;
}

SongRead::SongRead() : lock_(g_reader.lock, std::defer_lock)
{
    if (!g_reader.tried.load()) {
        /* Read under g_db's lock alone: the reader's lock is never held
         * while waiting for g_db's, so no thread holding g_db's (inside a
         * transaction) can meet one holding the reader's. */
        std::string file;
        int64_t wal = 0;
        {
            auto guard = db_lock();
            sqlite3 *main = get_db(DB_SONG);
            const char *name = main ? sqlite3_db_filename(main, "main") : nullptr;
            if (name && *name &&
                db_query_int(DB_SONG, "SELECT journal_mode = 'wal' FROM pragma_journal_mode",
                             &wal) == SQLITE_OK)
                file = name;
        }
        lock_.lock();
        /* Only a file that keeps a write-ahead log gives readers that never
         * wait for the writer; any other is read on the main connection. */
        if (!g_reader.tried.load()) {
            sqlite3 *db = nullptr;
            if (!file.empty() && wal == 1 &&
                sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, k_busy_wait_ms);
                g_reader.db = db;
            } else if (db) {
                sqlite3_close(db);
            }
            g_reader.tried = true;
        }
    } else {
        lock_.lock();
    }
    db_ = g_reader.db;
    if (!db_) {
        lock_.unlock();
        main_guard_ = db_lock();
        db_ = get_db(DB_SONG);
    }
}

SongRead::~SongRead() = default;

unsigned SongRead::reader_epoch() const
{
    return g_reader.epoch;
}

int db_read_int(const char *sql, int64_t *out, const char *text1)
{
    SongRead read_db;
    if (!read_db.db())
        return -1;
    return query_int(read_db.db(), sql, out, text1, nullptr);
}

sqlite3 *db_song_reader_handle(void)
{
    std::lock_guard<std::mutex> guard(g_reader.lock);
    return g_reader.db;
}
