/*
 * bluetooth_db.cc - the Bluetooth peer table in /usr/data/bt.db: its state
 * and handle, the table's creation, the row operations of the peer
 * registry and the move of a device to the front of the list.
 *
 * Owns g_bt_db. Each operation takes the state's (recursive) lock for its
 * whole run, opening and creating on the way; SQLite sees only bound
 * values.
 */
#include "bluetooth_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "box.h"
#include "util.h"

// Keeps a list of Bluetooth devices in one SQLite table whose ID is both key and list position, so
// reads sort by ID and moving a device to the front means renumbering rows. bt_db_init must come
// first; it only allocates the shared state, and the connection is opened later by get_bt_db. A
// typical operation takes op_lock, calls ready for an open handle with the table in place, then
// runs its SQL through execute or a Stmt. Operations that call handle instead do not open anything
// and fail until something else has opened the connection. bt_db_deinit closes the connection and
// frees the state.
bt_db_t *g_bt_db = nullptr;

namespace {

// A row inserted without an ID gets one above the largest in the table, so it comes last when rows
// are read by ID. DEVICE_ADDR has no uniqueness constraint, so lookups by address must allow for
// several rows.
const char k_create[] =
    "CREATE TABLE BT_STATUS (ID INTEGER PRIMARY KEY AUTOINCREMENT, STATUS INT, DEVICE_ADDR TEXT, "
    "DEVICE_NAME TEXT, PLAY_CODEC INT, SAMPLE_RATE INT, BIT_DEPTH INT, QUALITY INT);";
// The four playback columns start as -1 here, while bluetooth_save_status and update_playback
// store NULL for negative values. Code that reads these columns can meet both forms.
const char k_insert_device[] =
    "INSERT INTO BT_STATUS (STATUS, DEVICE_ADDR, DEVICE_NAME, PLAY_CODEC, SAMPLE_RATE, "
    "BIT_DEPTH, QUALITY) VALUES (?, ?, ?, -1, -1, -1, -1);";

/* The state's lock for one operation (none without a state). */
std::unique_lock<std::recursive_mutex> op_lock()
{
    // An empty unique_lock owns no mutex, so callers can hold the result in either case; the
    // missing state then shows up as a null handle.
    if (!g_bt_db)
        return {};
    // The mutex has to be recursive: an operation holding it goes on to call get_bt_db,
    // create_bt_status_table and CheckTableExist, which lock it again on the same thread.
    return std::unique_lock<std::recursive_mutex>(g_bt_db->lock);
}

// Reports the connection without trying to open it. Call it with the lock held, since get_bt_db
// and close_bt_db change both fields it reads.
sqlite3 *handle()
{
    return g_bt_db && g_bt_db->open ? g_bt_db->bt_db : nullptr;
}

/* Opens and creates what a row operation needs; the open handle or null. */
sqlite3 *ready()
{
    // Both results are ignored on purpose of the flow: create_bt_status_table also returns -1 when
    // the table already exists, the usual case. Only the handle tells the caller whether it can go
    // on.
    get_bt_db();
    create_bt_status_table();
    return handle();
}

void not_open(const char *sql)
{
    fprintf(stderr, "Failed to ExecSql %s ,because SONG DB is not opened \n", sql);
}

/* A value bound to a statement: an integer, or a text that goes in as NULL
 * when null. */
struct Bound {
    // The constructors are implicit so that one braced list can mix integers and texts, as in
    // {status, addr}. The struct keeps only the text pointer, so the text must live until bind has
    // run.
    Bound(int v) : number(v) {}
    Bound(const char *t) : text(t), is_text(true) {}
    int number = 0;
    const char *text = nullptr;
    bool is_text = false;
    bool null = false;
};

/* An integer that goes in as NULL when negative. */
Bound or_null(int v)
{
    Bound b(v);
    // -1 goes in as NULL, while 0 stays an ordinary value and is stored as 0.
    b.null = v < 0;
    return b;
}

// Owns one prepared statement for the length of a scope. Finalising in the destructor covers the
// early returns too, which matters because sqlite3_close refuses to close a connection that still
// has unfinalised statements. Copying is disabled because two owners would finalise the same
// statement twice.
class Stmt {
public:
    Stmt(sqlite3 *db, const char *sql)
    {
        // With a null db nothing is prepared: rc_ keeps SQLITE_ERROR and s_ stays null, so ok() is
        // false, and finalising a null statement does nothing.
        if (db)
            rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    // Both tests count: SQLite reports success with a null statement when the SQL holds no
    // statement, for instance only a comment.
    bool ok() const { return s_ != nullptr && rc_ == SQLITE_OK; }
    sqlite3_stmt *get() const { return s_; }
    void bind(int i, const Bound &v)
    {
        if (v.null || (v.is_text && !v.text))
            sqlite3_bind_null(s_, i);
        else if (v.is_text)
            sqlite3_bind_text(s_, i, v.text, -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_int(s_, i, v.number);
    }
    /* The values in order, from the first parameter on. */
    void bind(std::initializer_list<Bound> values)
    {
        // SQLite numbers parameters from 1, so the list's order must match the order of the
        // question marks in the SQL.
        int i = 1;
        for (const Bound &v : values)
            bind(i++, v);
    }
    int step() { return sqlite3_step(s_); }
    void reset()
    {
        // A stepped statement must be reset before it accepts new values, and a reset alone keeps
        // the old bindings. Clearing them stops one row's values from carrying over into the next.
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    sqlite3_stmt *s_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

/* How the one statement of a change went. */
enum class Ran { not_open, not_prepared, failed, done };

/* A change of one statement: prepared on db, the values bound in order,
 * stepped once. Without a handle the not-open line is written. */
Ran execute(sqlite3 *db, const char *sql, std::initializer_list<Bound> values = {})
{
    if (!db) {
        not_open(sql);
        return Ran::not_open;
    }
    Stmt s(db, sql);
    if (!s.ok())
        return Ran::not_prepared;
    s.bind(values);
    // Only SQLITE_DONE counts as success, so this suits statements that return no rows. A change
    // that matched no row is also done; a caller that cares must ask sqlite3_changes.
    return s.step() == SQLITE_DONE ? Ran::done : Ran::failed;
}

/* execute, true when the statement ran to its end. */
bool run(sqlite3 *db, const char *sql, std::initializer_list<Bound> values = {})
{
    return execute(db, sql, values) == Ran::done;
}

/* The move to the front with the row's ID known, inside the caller's
 * transaction: true when every step ran. */
bool move_to_front(sqlite3 *db, int id, bool set_connected)
{
    /* Park the row, then give every row before it the next ID, through the
     * negative numbers, so that no two rows share an ID at any moment
     * (SQLite refuses an ordered update of the key), then the parked row 1. */
    if (!run(db, "UPDATE BT_STATUS SET ID = -1 WHERE ID = ?;", {id})) {
        log_info("临时更新目标ID失败: %s", sqlite3_errmsg(db));
        return false;
    }
    // Adding 1 before negating makes -2 the first value used, so the shifted rows never collide
    // with the parked row at -1, and the second update can leave that row out with ID <= -2.
    if (!run(db, "UPDATE BT_STATUS SET ID = -(ID + 1) WHERE ID >= 1 AND ID < ?;", {id}) ||
        !run(db, "UPDATE BT_STATUS SET ID = -ID WHERE ID <= -2;")) {
        log_info("准备重新排序语句失败: %s", sqlite3_errmsg(db));
        return false;
    }
    // Only the variant with set_connected touches STATUS, setting it to 2 in the same update that
    // gives the row its final ID.
    const char *final_sql = set_connected ? "UPDATE BT_STATUS SET ID = 1, STATUS = 2 WHERE ID = -1;"
                                          : "UPDATE BT_STATUS SET ID = 1 WHERE ID = -1;";
    if (!run(db, final_sql)) {
        log_info("准备临时更新语句失败: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

/* The move in one transaction, rolled back on any failed step. */
int move_in_transaction(sqlite3 *db, int id, bool set_connected)
{
    if (sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return -1;
    // Without the rollback a failure halfway would leave rows with negative IDs in the table.
    if (!move_to_front(db, id, set_connected)) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return -1;
    }
    // A COMMIT that fails, for example because the file is busy, can leave the transaction open.
    // Rolling back ends it, so that the next BEGIN on this shared connection is not refused.
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return -1;
    }
    return 0;
}

/* Rows of a query (address, name, status) appended to list. */
int read_devices(sqlite3 *db, const char *sql, bt_device_t *list, int *count, bool overflow_fails)
{
    Stmt s(db, sql);
    if (!s.ok()) {
        fprintf(stderr, "准备 SQL 语句失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    while (s.step() == SQLITE_ROW) {
        const auto *addr = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 1));
        // A row without an address or a name is passed over and takes no place in the list.
        if (!addr || !name)
            continue;
        // Reached only when a further usable row exists: exactly MAX_DEVICES rows still give 0.
        // One more gives -1 or 0 depending on overflow_fails, and in both cases the entries
        // already read stay in list.
        if (*count >= MAX_DEVICES) {
            fprintf(stderr, "设备数量超过最大值\n");
            return overflow_fails ? -1 : 0;
        }
        bt_device_t &d = list[*count];
        // The column texts belong to SQLite and last only until the next step, so they are copied
        // here; a text longer than its field is cut to fit and still terminated.
        snprintf(d.address, sizeof d.address, "%s", addr);
        snprintf(d.name, sizeof d.name, "%s", name);
        d.status = sqlite3_column_int(s.get(), 2);
        (*count)++;
    }
    return 0;
}

} // namespace

void bt_db_init(void)
{
    // A second call keeps the existing state and its connection. The file is not opened here, so
    // success says nothing about the database itself.
    if (g_bt_db)
        return;
    g_bt_db = new (std::nothrow) bt_db_t();
    if (!g_bt_db)
        fprintf(stderr, "蓝牙数据库创建失败\n!!!!");
}

void bt_db_deinit(void)
{
    if (!g_bt_db)
        return;
    // close_bt_db takes and releases the lock itself, so the mutex is free when delete destroys
    // it. No other thread may be inside an operation or start one at this point.
    close_bt_db();
    delete g_bt_db;
    g_bt_db = nullptr;
}

// Returns 0 when the connection is open, including when it already was, -1 without a state, and
// otherwise SQLite's own error code. Callers should therefore test for nonzero rather than for -1.
int get_bt_db(void)
{
    log_info("into get_bt_db\n");
    if (!g_bt_db) {
        fprintf(stderr, "Please init bt_db first\n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(g_bt_db->lock);
    if (g_bt_db->open && g_bt_db->bt_db) {
        log_info("数据库已打开: DB->bt_db=%p\n", static_cast<void *>(g_bt_db->bt_db));
        return 0;
    }
    std::string path = box_path(BT_DB_FILE);
    int rc = sqlite3_open_v2(path.c_str(), &g_bt_db->bt_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        log_info("数据库打开失败: %s\n", sqlite3_errmsg(g_bt_db->bt_db));
        log_info("数据库路径: %s\n", path.c_str());
        // sqlite3_open_v2 usually hands out a handle even when it fails; it is needed for the
        // error message above and must then be closed. Nulling the pointer with open still 0 lets
        // the next call try again.
        sqlite3_close(g_bt_db->bt_db);
        g_bt_db->bt_db = nullptr;
        return rc;
    }
    // A statement that finds the file locked by another connection keeps retrying for up to 2000
    // ms before it fails as busy.
    sqlite3_busy_timeout(g_bt_db->bt_db, 2000);
    g_bt_db->open = 1;
    log_info("数据库打开成功: %s, DB->bt_db=%p\n", path.c_str(), static_cast<void *>(g_bt_db->bt_db));
    return 0;
}

void close_bt_db(void)
{
    if (!g_bt_db)
        return;
    std::lock_guard<std::recursive_mutex> lock(g_bt_db->lock);
    if (g_bt_db->bt_db)
        sqlite3_close(g_bt_db->bt_db);
    // Both fields are cleared, so handle returns null from here on and the next get_bt_db opens a
    // new connection.
    g_bt_db->bt_db = nullptr;
    g_bt_db->open = 0;
}

// Gives 1 when the table exists, 0 when it does not and -1 when that could not be found out. It
// does not open the database.
int CheckTableExist(const char *table)
{
    auto lock = op_lock();
    sqlite3 *db = handle();
    if (!db) {
        log_info("数据库句柄无效: DB=%p, DB->bt_db=%p\n", static_cast<void *>(g_bt_db),
                 g_bt_db ? static_cast<void *>(g_bt_db->bt_db) : nullptr);
        return -1;
    }
    Stmt s(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
    if (!s.ok()) {
        log_info("检查表存在性失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    s.bind({table});
    return s.step() == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

int create_bt_status_table(void)
{
    auto lock = op_lock();
    if (!handle())
        return -1;
    // Only a definite 0 leads to creation. An existing table (1) and a failed check (-1) both
    // return -1, so that result does not by itself mean an error.
    if (CheckTableExist(BT_STATUS_TABLE) != 0)
        return -1;
    if (get_bt_db() != 0) {
        log_info("打开数据库失败，无法创建表\n");
        return -1;
    }
    log_info("creat BT_STATUS!!\n");
    char *err = nullptr;
    int rc = sqlite3_exec(handle(), k_create, nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
        log_info("creat BT_STATUS failed: %s\n", err ? err : "");
    else
        log_info("BT_STATUS creat ok\n");
    sqlite3_free(err);
    return rc;
}

// Runs SQL text as given, with no bound values, on a connection that must already be open. The
// callback runs while the lock is held; it may call back into this module on the same thread
// because the lock is recursive.
int bt_exec_sql(const char *sql, bt_row_callback callback, void *arg)
{
    auto lock = op_lock();
    sqlite3 *db = handle();
    if (!db || !sql) {
        not_open(sql ? sql : "");
        return -1;
    }
    return sqlite3_exec(db, sql, callback, arg, nullptr);
}

void bt_drop_table(const char *table)
{
    auto lock = op_lock();
    get_bt_db();
    // The name is only compared, never put into the SQL, so no other table can be dropped through
    // this call.
    if (table && strcmp(table, BT_STATUS_TABLE) == 0 && handle())
        sqlite3_exec(handle(), "DROP TABLE IF EXISTS BT_STATUS;", nullptr, nullptr, nullptr);
    // The connection is closed even when nothing was dropped. The next operation that goes through
    // ready opens it again and creates an empty table.
    close_bt_db();
}

// Doubles a single quote and puts a backslash before the other four special characters; a null
// text counts as empty. Returns the length written, without the terminator.
int escape_sql_text(const char *text, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return 0;
    size_t w = 0;
    for (const char *p = text ? text : ""; *p; p++) {
        char esc = 0;
        if (*p == '\'')
            esc = '\'';
        else if (*p == '"' || *p == '\\' || *p == '%' || *p == '&')
            esc = '\\';
        size_t need = esc ? 2 : 1;
        // Keeps a byte for the terminator and never splits an escaped pair. With out_size 4 and
        // the text a'b, the a and the doubled quote fill three bytes, b no longer fits, and the
        // result is 3.
        if (w + need >= out_size)
            break;
        if (esc)
            out[w++] = esc;
        out[w++] = *p;
    }
    out[w] = '\0';
    return static_cast<int>(w);
}

int sync_data(void)
{
    std::string path = box_path(BT_DB_FILE);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    int rc = fsync(fd);
    log_info("sync file=%d", rc);
    close(fd);
    return rc;
}

int bluetooth_save_status(int status, const char *addr, const char *name, int codec,
                          int sample_rate, int bits, int quality, int id)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "INSERT INTO BT_STATUS (ID, STATUS, DEVICE_ADDR, DEVICE_NAME, PLAY_CODEC, "
                       "SAMPLE_RATE, BIT_DEPTH, QUALITY) VALUES (?, ?, ?, ?, ?, ?, ?, ?);";
    // A negative id is bound as NULL, which makes SQLite assign the next ID; an id that is already
    // taken makes the insert fail. The function returns 0 in every case, so the outcome is seen
    // only in the log.
    Ran ran = execute(db, sql, {or_null(id), or_null(status), addr, name, or_null(codec),
                                or_null(sample_rate), or_null(bits), or_null(quality)});
    if (ran == Ran::not_prepared)
        log_info("Failed to prepare statement: %s", sqlite3_errmsg(db));
    else if (ran == Ran::failed)
        log_info("Failed to insert data: %s", sqlite3_errmsg(db));
    else if (ran == Ran::done)
        log_info("Data inserted successfully");
    return 0;
}

int save_device_to_db(const bt_device_t *dev)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    if (!dev)
        return -1;
    Ran ran = execute(db, k_insert_device, {dev->status, dev->address, dev->name});
    if (ran == Ran::not_prepared) {
        log_info("%s", k_insert_device);
        fprintf(stderr, "准备 SQL 语句失败: %s\n", sqlite3_errmsg(db));
    } else if (ran == Ran::failed) {
        fprintf(stderr, "插入数据失败: %s\n", sqlite3_errmsg(db));
    }
    // -1 means that no statement could be run. An insert that fails while running is logged and
    // still gives 0.
    return ran == Ran::not_open || ran == Ran::not_prepared ? -1 : 0;
}

int save_all_devices_to_db(const bt_device_t *list, int count)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "INSERT OR REPLACE INTO BT_STATUS (STATUS, DEVICE_ADDR, DEVICE_NAME, "
                       "PLAY_CODEC, SAMPLE_RATE, BIT_DEPTH, QUALITY) VALUES (?, ?, ?, -1, -1, -1, -1);";
    if (!db) {
        not_open(sql);
        return -1;
    }
    Stmt s(db, sql);
    if (!s.ok()) {
        fprintf(stderr, "准备 SQL 语句失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    for (int i = 0; list && i < count; i++) {
        // One prepared statement serves the whole list. There is no surrounding transaction, so
        // each row is committed on its own and a failed row is logged without stopping the rest.
        s.bind({list[i].status, list[i].address, list[i].name});
        if (s.step() != SQLITE_DONE)
            fprintf(stderr, "插入数据失败: %s\n", sqlite3_errmsg(db));
        s.reset();
    }
    return 0;
}

int check_device_exists_in_db(const char *addr)
{
    auto lock = op_lock();
    sqlite3 *db = handle();
    const char sql[] = "SELECT count(*) FROM BT_STATUS WHERE DEVICE_ADDR = ?;";
    if (!db) {
        not_open(sql);
        return -1;
    }
    Stmt s(db, sql);
    if (!s.ok()) {
        log_info("准备 SQL 语句失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    s.bind({addr});
    // This is a count, so it can exceed 1 when several rows share the address. A null address
    // gives 0, because comparing with NULL matches no row.
    return s.step() == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
}

int get_addr_from_id(int id, char *out, size_t out_size)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "SELECT DEVICE_ADDR FROM BT_STATUS WHERE ID = ?;";
    if (!out || out_size == 0)
        return -1;
    if (!db) {
        not_open(sql);
        return -1;
    }
    Stmt s(db, sql);
    if (!s.ok()) {
        fprintf(stderr, "准备 SQL 语句失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    s.bind({id});
    if (s.step() != SQLITE_ROW) {
        fprintf(stderr, "未找到设备 ID: %d\n", id);
        return -1;
    }
    const auto *addr = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
    if (!addr) {
        fprintf(stderr, "未找到设备地址\n");
        return -1;
    }
    // An address longer than the buffer is cut to out_size - 1 characters, and the call still
    // returns 0.
    snprintf(out, out_size, "%s", addr);
    return 0;
}

int get_paired_devices_from_db(bt_device_t *list, int *count)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "SELECT DEVICE_ADDR, DEVICE_NAME, STATUS FROM BT_STATUS WHERE STATUS = 1 "
                       "OR STATUS = 2 ORDER BY ID;";
    if (!list || !count)
        return -1;
    if (!db) {
        not_open(sql);
        return -1;
    }
    // More than MAX_DEVICES matching rows make this call fail, whereas get_devices_from_db returns
    // 0 with the list cut off at the limit.
    return read_devices(db, sql, list, count, true);
}

int get_devices_from_db(bt_device_t *list, int *count)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "SELECT DEVICE_ADDR, DEVICE_NAME, STATUS FROM BT_STATUS ORDER BY ID;";
    if (!list || !count)
        return -1;
    if (!db) {
        not_open(sql);
        return -1;
    }
    return read_devices(db, sql, list, count, false);
}

// Deletes the STATUS 0 rows whose address is not in list; with a null or empty list it deletes all
// STATUS 0 rows. While a list is given, a row with a NULL address stays, since NULL NOT IN (...)
// is not true. The connection must already be open.
int remove_undiscovered_unpaired_devices(const bt_device_t *list, int count)
{
    auto lock = op_lock();
    sqlite3 *db = handle();
    std::string sql = "DELETE FROM BT_STATUS WHERE STATUS = 0";
    if (list && count > 0) {
        sql += " AND DEVICE_ADDR NOT IN (";
        // Writes one placeholder per entry, so a count of 2 gives NOT IN (?, ?). The binding loop
        // below must run over the same entries.
        for (int i = 0; i < count; i++)
            sql += i ? ", ?" : "?";
        sql += ")";
    }
    sql += ";";
    if (!db) {
        not_open(sql.c_str());
        return -1;
    }
    Stmt s(db, sql.c_str());
    if (!s.ok()) {
        log_info("删除未发现且未配对设备失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    for (int i = 0; list && i < count; i++)
        s.bind(i + 1, list[i].address);
    if (s.step() != SQLITE_DONE) {
        log_info("删除未发现且未配对设备失败: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

int bluetooth_update_status_by_id(int id, int status)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "UPDATE BT_STATUS SET STATUS = ? WHERE ID = ?;";
    // Returns 0 whatever happens, and an ID that no row has still counts as done.
    // bluetooth_update_status_by_address is the variant that reports a missing row.
    Ran ran = execute(db, sql, {status, id});
    if (ran == Ran::done)
        log_info("Status updated successfully for ID: %d", id);
    else if (ran != Ran::not_open)
        log_info("Failed to update status: %s", sqlite3_errmsg(db));
    return 0;
}

int bluetooth_update_status_by_address(const char *addr, int status)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "UPDATE BT_STATUS SET STATUS = ? WHERE DEVICE_ADDR = ?;";
    Ran ran = execute(db, sql, {status, addr});
    if (ran == Ran::not_prepared)
        log_info("准备SQL语句失败: %s", sqlite3_errmsg(db));
    else if (ran == Ran::failed)
        log_info("更新状态失败 (地址: %s): %s", addr ? addr : "", sqlite3_errmsg(db));
    if (ran != Ran::done)
        return -1;
    // An update that matches no row still ends normally, so the change count is what reveals an
    // unknown address. It belongs to the connection, and the lock held since the start keeps
    // another operation here from altering it in between.
    if (sqlite3_changes(db) == 0) {
        log_info("未找到匹配的蓝牙设备 (地址: %s)", addr ? addr : "");
        return -1;
    }
    // addr cannot be null here: a null address matches no row and has already returned above.
    log_info("成功更新状态 (地址: %s, 新状态: %d)", addr, status);
    return 0;
}

namespace {

// Shared body of the two playback updates. where_sql must have five parameters: status, sample
// rate, bits and quality, then the key. A non-null name is used as the key, otherwise id is.
int update_playback(const char *where_sql, int status, int sample_rate, int bits, int quality,
                    const char *name, int id)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    // A negative argument overwrites the stored value with NULL; it does not mean that the column
    // is left alone.
    Ran ran = execute(db, where_sql, {or_null(status), or_null(sample_rate), or_null(bits),
                                      or_null(quality), name ? Bound(name) : Bound(id)});
    if (ran == Ran::done)
        log_info("Data updated successfully");
    else if (ran != Ran::not_open)
        log_info("Failed to update data: %s", sqlite3_errmsg(db));
    return 0;
}

} // namespace

int bluetooth_update_by_name(const char *name, int status, int sample_rate, int bits, int quality)
{
    // A null name is replaced by a text, because a null would make update_playback bind the ID to
    // the DEVICE_NAME comparison.
    return update_playback("UPDATE BT_STATUS SET STATUS = ?, SAMPLE_RATE = ?, BIT_DEPTH = ?, "
                           "QUALITY = ? WHERE DEVICE_NAME = ?;",
                           status, sample_rate, bits, quality, name ? name : "", 0);
}

int bluetooth_update_by_id(int id, int status, int sample_rate, int bits, int quality)
{
    return update_playback("UPDATE BT_STATUS SET STATUS = ?, SAMPLE_RATE = ?, BIT_DEPTH = ?, "
                           "QUALITY = ? WHERE ID = ?;",
                           status, sample_rate, bits, quality, nullptr, id);
}

int bluetooth_update_and_reorder_by_address(const char *addr)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    // When several rows share the address, the one nearest the front is moved.
    const char sql[] = "SELECT ID FROM BT_STATUS WHERE DEVICE_ADDR = ? ORDER BY ID LIMIT 1;";
    if (!db) {
        not_open(sql);
        return -1;
    }
    int id = -1;
    {
        // The inner block finalises the SELECT before the transaction starts, so no read of the
        // table is open while its IDs are rewritten.
        Stmt s(db, sql);
        if (!s.ok()) {
            log_info("准备查询ID语句失败: %s", sqlite3_errmsg(db));
            return -1;
        }
        s.bind({addr});
        if (s.step() == SQLITE_ROW)
            id = sqlite3_column_int(s.get(), 0);
    }
    // Covers an address that was not found, where id is still -1, and also keeps IDs below 1 out
    // of the move, which uses negative IDs for its temporary places.
    if (id < 1) {
        log_info("数据库中未找到目标地址: %s", addr ? addr : "");
        return -1;
    }
    return move_in_transaction(db, id, false);
}

int bluetooth_update_and_reorder(int id)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    const char sql[] = "SELECT count(*) FROM BT_STATUS WHERE ID = ?;";
    if (!db) {
        not_open(sql);
        return -1;
    }
    {
        Stmt s(db, sql);
        if (!s.ok())
            return -1;
        s.bind({id});
        /* An ID no row has would shift the rows before it and leave a gap. */
        if (id < 1 || s.step() != SQLITE_ROW || sqlite3_column_int(s.get(), 0) != 1) {
            log_info("Failed to update target ID to temp: %s", "no such ID");
            return -1;
        }
    }
    // Unlike the move by address, this one also sets the row's STATUS to 2, in the same
    // transaction as the renumbering.
    return move_in_transaction(db, id, true);
}

void print_all_bt_status(void)
{
    auto lock = op_lock();
    sqlite3 *db = ready();
    if (!db) {
        log_info("打开数据库失败\n");
        return;
    }
    log_info("打印 BT_STATUS 表中的所有信息\n");
    Stmt s(db, "SELECT ID, STATUS, DEVICE_ADDR, DEVICE_NAME, PLAY_CODEC, SAMPLE_RATE, BIT_DEPTH, "
               "QUALITY FROM BT_STATUS ORDER BY ID;");
    if (!s.ok())
        return;
    int rows = 0;
    while (s.step() == SQLITE_ROW) {
        rows++;
        // Turns a NULL column into a text that %s can print. The integer columns need no such
        // step, since SQLite reads NULL as 0 there; an unset value therefore prints as 0 or -1
        // depending on how the row was stored.
        auto text = [&](int c) {
            const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), c));
            return t ? t : "";
        };
        log_info("行 %d: ID=%d, STATUS=%d, DEVICE_ADDR=%s, DEVICE_NAME=%s, PLAY_CODEC=%d, "
                 "SAMPLE_RATE=%d, BIT_DEPTH=%d, QUALITY=%d\n",
                 rows, sqlite3_column_int(s.get(), 0), sqlite3_column_int(s.get(), 1), text(2),
                 text(3), sqlite3_column_int(s.get(), 4), sqlite3_column_int(s.get(), 5),
                 sqlite3_column_int(s.get(), 6), sqlite3_column_int(s.get(), 7));
    }
    if (rows == 0)
        log_info("BT_STATUS 表中没有数据\n");
    else
        log_info("共找到 %d 行数据\n", rows);
}
