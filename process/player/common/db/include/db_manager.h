/*
 * db_manager.h - the player daemon's SQLite databases: one connection per
 * file for the life of the process, the start-up that opens them and
 * creates or upgrades their tables, and the statement runner that the table
 * modules share.
 *
 * Locking: g_db.lock is recursive. exec_sql takes it for one statement; a
 * sequence of statements that must not interleave with another thread's
 * (prepare to finalize, "begin" to "commit") holds it for the whole sequence
 * through db_lock() or a DbTransaction. Every table module of this folder
 * does so; modules elsewhere that prepare statements on g_db.handle should
 * too, so that no thread's statements ever run inside another thread's
 * transaction.
 */
#ifndef TQ58_DB_MANAGER_H
#define TQ58_DB_MANAGER_H

#include <memory>
#include <mutex>

#include <sqlite3.h>

/* The database files, all in DB_DIR. */
enum db_index {
    DB_SONG = 0,      /* song.db: library, lists, favourites, resume point, PEQ */
    DB_DIC = 1,       /* dic.db: the pinyin dictionary, shipped read-only */
    DB_EBOOK = 2,     /* ebook.db: named, never opened in use */
    DB_SYSCONFIG = 3, /* sysconfig.db: the settings row */
    DB_NUM = 4
};

#define DB_DIR "/usr/data/zuvo/db/"

typedef struct db_manager {
    sqlite3 *handle[DB_NUM];    /* null until the file is opened */
    unsigned char open[DB_NUM]; /* 1 once the file is open */
    std::recursive_mutex lock;
} db_manager_t;

/* The manager's single record; lives for the whole process. */
extern db_manager_t g_db;

/* SQLite's exec row callback: (arg, column count, values or null, names). */
typedef int (*db_row_callback)(void *arg, int argc, char **argv, char **col_names);

/* Start-up: creates DB_DIR (the process ends with status -1 when that
 * fails), opens song.db, sysconfig.db and dic.db in that order (a failed
 * open skips the later ones), then all_table_init and db_check_tables.
 * Returns 0. */
int db_manager_server_init(void);

/* Runs one SQL text (one or several statements) on one database under the
 * lock. SQLite's result code; -1 for an index outside 0..3 or a database
 * that is not open. */
int exec_sql(const char *sql, int index, db_row_callback callback, void *arg);

/* 1 when the database has a table of that name, else 0 (also when closed). */
int db_table_exists(const char *table, int index);
/* Drops the table when present. */
void db_drop_table(const char *table, int index);

/* song.db: table presence, column presence (1/0) and column count (0 for a
 * missing table). */
int check_table_exist(const char *table);
int check_column_exist(const char *table, const char *column);
int get_table_column_count(const char *table);

/* Start-up steps (always 0). */
int all_table_init(void);
int db_check_tables(void);
int init_peq_default_presets(void);

/* Single-database helpers. */
sqlite3 *get_db(int index);           /* the connection or null */
int get_db_status(int index);         /* open flag; -1 for a bad index */
void set_db_status(int index, int value);
int open_db(int index);               /* 0 or -1 */
int close_db(int index);              /* SQLite result, -1 for a bad index */
/* Closes song.db, sysconfig.db and dic.db; a later db_manager_server_init
 * opens them afresh (tests, orderly shutdown). */
void close_db_server(void);
void drop_song_db_table(const char *table);

/* ---- C++ helpers for the table modules ---------------------------------- */

/* The manager's lock for a statement sequence. */
inline std::unique_lock<std::recursive_mutex> db_lock()
{
    return std::unique_lock<std::recursive_mutex>(g_db.lock);
}

/* Owner of a prepared statement: finalized when it goes out of scope. */
struct SqliteStmtFinalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalizer>;

/* Prepares sql on the database's connection; null (and SQLite's code in
 * *rc when given) when the database has no connection or the text does not
 * prepare. Logs nothing: callers log in their own words. */
SqliteStmt db_prepare(int index, const char *sql, int *rc = nullptr);

/* A read of song.db that must not wait for a writer: while it lives it
 * holds the second connection to song.db (the write-ahead log lets it read
 * the last committed state while a batch is written), or, where the file
 * keeps no such log, the main connection under g_db's lock. Reads only;
 * a read inside a transaction of this thread's own would not see its
 * uncommitted rows, so only the pages and their counts use it. */
class SongRead {
public:
    SongRead();
    ~SongRead();
    SongRead(const SongRead &) = delete;
    SongRead &operator=(const SongRead &) = delete;

    sqlite3 *db() const { return db_; }
    /* True on the second connection (held by this object alone until it
     * goes), false when the read fell back to the main connection. */
    bool on_reader() const { return lock_.owns_lock(); }
    /* Changes whenever the second connection is closed, so that what was
     * read on an earlier one is not taken for this one's. */
    unsigned reader_epoch() const;

private:
    std::unique_lock<std::mutex> lock_;
    std::unique_lock<std::recursive_mutex> main_guard_;
    sqlite3 *db_ = nullptr;
};

/* The second connection to song.db once a SongRead has opened it, else
 * null: for tools and tests that trace or inspect it. */
sqlite3 *db_song_reader_handle(void);

/* One "begin" ... "commit" on one database, holding g_db.lock from
 * construction to destruction. A transaction that was not committed, or
 * whose commit failed, is rolled back when the guard goes away, so the
 * connection is never left inside a transaction. When the connection is
 * already inside a transaction of this thread (a caller's own guard), the
 * guard joins it: commit() then does nothing and the outer guard decides. */
class DbTransaction {
public:
    explicit DbTransaction(int index);
    ~DbTransaction();
    DbTransaction(const DbTransaction &) = delete;
    DbTransaction &operator=(const DbTransaction &) = delete;

    /* "commit": SQLite's result (0 when joined). A failed commit is rolled
     * back at once. */
    int commit();
    /* Result of the "begin" (0 when it started or joined a transaction). */
    int begin_result() const { return begin_rc_; }

private:
    void rollback();

    std::unique_lock<std::recursive_mutex> lock_;
    sqlite3 *db_ = nullptr;
    bool owner_ = false; /* this guard sent the "begin" */
    bool done_ = false;
    int begin_rc_ = 0;
};

#endif
