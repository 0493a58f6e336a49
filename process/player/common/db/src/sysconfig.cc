/*
 * sysconfig.cc - the settings store: creates SYSCONFIG with its default row,
 * upgrades the tables of older firmware without losing the user's settings,
 * and reads and writes single settings and the settings text.
 */
#include "sysconfig.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "db_internal.h"
#include "util.h"

namespace {

// Builds the SYSCONFIG table, its default row, its upgrade and the range check on keys from one
// array of column names and defaults. Start-up goes through init_sys_conf_table, which creates or
// upgrades the table first and then makes sure the row with ID 1 exists; single reads, single
// writes and the settings text use that row alone. A key is also a column position, so entries
// must not be reordered.
struct sys_conf_column {
    const char *name;
    int def;
};

/* In key order: key k is k_columns[k - 1]. */
const sys_conf_column k_columns[SYS_CONF_KEY_NUM] = {
    {"DSD_MODE", 2},     {"OUT_DEV", 4},      {"VOLUME", 100},       {"WORK_MODE", 11},
    {"LIGHT_LEVEL", 2},  {"LIGTH_ON_TIME", 5}, {"RGB_LEVEL", 3},     {"MUTE", 0},
    {"VOL_MODE", 0},     {"RGB_STATUS", 0},   {"RGB_COLOUR", 0},     {"TRIGGER_IN", 0},
    {"SYS_THEME", 0},    {"LANGUAGE", 0},     {"USB_MODE", 0},       {"NETWORK_MODE", 0},
    {"EQ_TYPE", 0},      {"MAX_VOL", 100},    {"BALANCE_VOL", 0},    {"POWER_SAVE", 0},
    {"FILTER_TYPE", 1},  {"PLAY_MODE", 0},    {"MEMORY_PLAY", 0},    {"FOLDER_JUMP", 0},
    {"PLAY_GAP", 0},     {"INPUT_MODE", 0},   {"VOL_KNOB_MODE", 0},  {"OTA_CFG", 0},
};

const char k_table[] = "SYSCONFIG";

// ID comes first, so key k is result column k of a SELECT *: VOLUME, key 3, is column 3. The
// columns carry no DEFAULT clause, so a row inserted without one of them holds NULL there until it
// is filled.
std::string create_statement()
{
    std::string sql = "create table SYSCONFIG(ID INT PRIMARY KEY";
    for (const auto &c : k_columns)
        sql += std::string(", ") + c.name + " INT";
    sql += ")";
    return sql;
}

int decimal(const char *text)
{
    return str_to_int(text);
}

/* The column names of the stored table, in their order. */
std::vector<std::string> stored_columns()
{
    // An empty list means that the table is missing or the query could not be prepared;
    // check_db_is_new leaves the table alone in both cases. The lock is taken again here while
    // check_db_is_new holds it, so it has to be re-entrant.
    std::vector<std::string> names;
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SYSCONFIG, "SELECT name FROM PRAGMA_TABLE_INFO('SYSCONFIG')");
    if (!stmt)
        return names;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
    return names;
}

bool has_column(const std::vector<std::string> &names, const char *name)
{
    // SQLite treats column names as case-insensitive, so an old table spelling a name in another
    // case still counts as having the column.
    for (const auto &n : names)
        if (strcasecmp(n.c_str(), name) == 0)
            return true;
    return false;
}

// Row callback of get_sys_conf_value. It stores the first column and returns 0, because a nonzero
// return would make SQLite abort the query; without a row it is not called and the caller's
// integer stays as it was.
int value_cb(void *arg, int argc, char **argv, char **col_names)
{
    for (int i = 0; i < argc; i++)
        log_debug(" %s = %s", col_names[i], argv[i] ? argv[i] : "NULL");
    if (argc > 0)
        *static_cast<int *>(arg) = decimal(argv[0]);
    return 0;
}

/* The columns of the settings text, in its order; MUTE is written as 0. */
const char k_pak_query[] = "SELECT DSD_MODE, OUT_DEV, VOLUME, WORK_MODE, LIGHT_LEVEL, "
                           "LIGTH_ON_TIME, RGB_LEVEL, VOL_MODE, RGB_STATUS, MEMORY_PLAY "
                           "FROM SYSCONFIG WHERE ID = 1";

int pak_cb(void *arg, int argc, char **argv, char **)
{
    // The ten values are read by position in k_pak_query, so a change to that column list must be
    // matched here.
    if (argc < 10)
        return 0;
    int v[10];
    for (int i = 0; i < 10; i++)
        v[i] = decimal(argv[i]);
    // Eleven numbers go out for ten columns: the constant 0 stands in the MUTE place between
    // RGB_LEVEL and VOL_MODE. The default row gives 2, 4, 100, 11, 2, 5, 3, 0, 0, 0, 0. The
    // destination must hold SYS_CONF_PAK_LEN bytes.
    snprintf(static_cast<char *>(arg), SYS_CONF_PAK_LEN, SYS_CONF_PAK_FORMAT, v[0], v[1], v[2],
             v[3], v[4], v[5], v[6], 0, v[7], v[8], v[9]);
    return 0;
}

int print_cb(void *, int argc, char **argv, char **col_names)
{
    log_info("player_printf_cb %d", argc);
    for (int i = 0; i < argc; i++)
        printf("%s %d:%s = %s\n", "player_print_sys_conf", i, col_names[i],
               argv[i] ? argv[i] : "NULL");
    return 0;
}

} // namespace

// Keys count from 1, so key 1 is DSD_MODE at index 0. Outside the range the result is null, which
// save_sys_conf_data uses to refuse a key; the string is static and must not be freed.
const char *sys_conf_column_name(int key)
{
    if (key < 1 || key > SYS_CONF_KEY_NUM)
        return nullptr;
    return k_columns[key - 1].name;
}

// An unknown key gives 0, which is also a real default, as for MUTE, so the result cannot be used
// to check a key.
int sys_conf_default_value(int key)
{
    if (key < 1 || key > SYS_CONF_KEY_NUM)
        return 0;
    return k_columns[key - 1].def;
}

const char *sys_config_table_name(void)
{
    return k_table;
}

// There is no IF NOT EXISTS, so an existing table makes this fail with -1. The upgrade therefore
// renames the old table before calling it.
int create_sys_config_tab(void)
{
    std::string sql = create_statement();
    if (exec_sql(sql.c_str(), DB_SYSCONFIG, nullptr, nullptr) != SQLITE_OK) {
        log_error("create SYSCONFIG table error!");
        return -1;
    }
    return 0;
}

// A failed query also answers 0. If the row is there after all, the INSERT that create_def_sys_cfg
// then chooses fails on the primary key instead of overwriting the user's settings.
int sys_conf_record_exists(int id)
{
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM SYSCONFIG WHERE ID = %d", id);
    int64_t count = 0;
    if (db_query_int(DB_SYSCONFIG, sql, &count) != SQLITE_OK)
        return 0;
    return count >= 1 ? 1 : 0;
}

// Parameter 1 is the ID and key k goes to parameter k + 1, so VOLUME, key 3, puts 100 into ?4.
// Both statements built in create_def_sys_cfg follow this numbering.
void bind_def_sys_cfg(sqlite3_stmt *stmt)
{
    if (!stmt)
        return;
    sqlite3_bind_int(stmt, 1, 1);
    for (int key = 1; key <= SYS_CONF_KEY_NUM; key++)
        sqlite3_bind_int(stmt, key + 1, k_columns[key - 1].def);
}

int create_def_sys_cfg(void)
{
    log_info("now try to save config to flash");
    // Held from the existence check to the write, so that the choice between UPDATE and INSERT
    // still fits when the statement runs.
    auto guard = db_lock();
    std::string sql;
    // An existing row is reset to the defaults in every setting, so calling this on a populated
    // table discards the user's choices; init_sys_conf_table calls it only when no row was found.
    if (sys_conf_record_exists(1)) {
        sql = "UPDATE SYSCONFIG SET ID = ?1";
        for (int key = 1; key <= SYS_CONF_KEY_NUM; key++)
            sql += ", " + std::string(k_columns[key - 1].name) + " = ?" + std::to_string(key + 1);
        sql += " WHERE ID = 1";
    } else {
        log_error("record not exit");
        std::string values = "?1";
        sql = "INSERT INTO SYSCONFIG (ID";
        for (int key = 1; key <= SYS_CONF_KEY_NUM; key++) {
            sql += ", " + std::string(k_columns[key - 1].name);
            values += ", ?" + std::to_string(key + 1);
        }
        sql += ") VALUES (" + values + ")";
    }
    log_debug("sql %s", sql.c_str());
    int rc = SQLITE_OK;
    SqliteStmt stmt = db_prepare(DB_SYSCONFIG, sql.c_str(), &rc);
    if (!stmt) {
        log_error("sqlite3_prepare_v2 failed :%s", sqlite3_errstr(rc));
        return rc;
    }
    bind_def_sys_cfg(stmt.get());
    log_info("bind config done,try to write");
    sqlite3_step(stmt.get());
    log_info("write config done,try to finalize");
    // The result of the step is not looked at above because sqlite3_finalize returns the error of
    // the last step. release() gives up ownership first, otherwise the statement would be
    // finalized twice.
    return sqlite3_finalize(stmt.release());
}

void check_db_is_new(void)
{
    auto guard = db_lock();
    std::vector<std::string> old = stored_columns();
    // Only the number of columns decides: one per key plus ID counts as current. A smaller table
    // is rebuilt.
    if (old.empty() || old.size() >= SYS_CONF_KEY_NUM + 1)
        return;
    log_info("database not new,udate new!");

    /* Rebuilt rather than extended with ALTER TABLE ADD COLUMN: readers of
     * "SELECT *" take the settings by position, so the columns must stay in
     * key order even when an older layout lacked one in the middle. */
    std::string kept = "ID";
    for (const auto &c : k_columns)
        if (has_column(old, c.name))
            kept += std::string(", ") + c.name;

    // SQLite can roll back schema changes too, so the rename, the new table, the copy and the drop
    // take effect together or not at all. Leaving the function without a commit rolls them back.
    DbTransaction tx(DB_SYSCONFIG);
    if (tx.begin_result() != SQLITE_OK)
        return;
    // The rename has to come first to free the name, and && keeps the create from running when it
    // failed.
    bool ok = exec_sql("ALTER TABLE SYSCONFIG RENAME TO SYSCONFIG_OLD", DB_SYSCONFIG, nullptr,
                       nullptr) == SQLITE_OK &&
              create_sys_config_tab() == 0;
    if (ok) {
        // The same name list on both sides moves values by name, whatever the old column order
        // was. OR IGNORE skips a row whose ID is already taken, so one duplicate does not stop the
        // upgrade.
        std::string copy = "INSERT OR IGNORE INTO SYSCONFIG (" + kept + ") SELECT " + kept +
                           " FROM SYSCONFIG_OLD";
        ok = exec_sql(copy.c_str(), DB_SYSCONFIG, nullptr, nullptr) == SQLITE_OK;
    }
    for (const auto &c : k_columns) {
        if (!ok || has_column(old, c.name))
            continue;
        // A column the old table lacked is NULL after the copy. For a table without FILTER_TYPE
        // this runs UPDATE SYSCONFIG SET FILTER_TYPE = 1.
        std::string fill = std::string("UPDATE SYSCONFIG SET ") + c.name + " = " +
                           std::to_string(c.def);
        ok = exec_sql(fill.c_str(), DB_SYSCONFIG, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok)
        ok = exec_sql("DROP TABLE SYSCONFIG_OLD", DB_SYSCONFIG, nullptr, nullptr) == SQLITE_OK;
    // After a failed step the commit is not tried, and the transaction's end restores the old
    // table under its own name.
    if (!ok || tx.commit() != SQLITE_OK)
        log_error("update SYSCONFIG failed, the old table is kept");
}

int init_sys_conf_table(void)
{
    if (!db_table_exists(k_table, DB_SYSCONFIG))
        create_sys_config_tab();
    else
        check_db_is_new();
    if (sys_conf_record_exists(1))
        return 0;
    log_info("record not exist.create the def config");
    create_def_sys_cfg();
    return 0;
}

// Key 3 with value 55 runs UPDATE SYSCONFIG set VOLUME = 55 where ID = 1. The value is stored
// without a range check, and an absent row still gives SQLITE_OK with nothing changed.
int save_sys_conf_data(int key, int value)
{
    const char *column = sys_conf_column_name(key);
    if (!column)
        return -1;
    char sql[128];
    snprintf(sql, sizeof sql, "UPDATE SYSCONFIG set %s = %d where ID = 1;", column, value);
    int rc = exec_sql(sql, DB_SYSCONFIG, nullptr, nullptr);
    if (rc != SQLITE_OK)
        log_error("sql %s failed", sql);
    return rc;
}

int get_sys_conf_value(const char *column, int *out)
{
    // A column name cannot be a bound parameter, so only an exact name from k_columns reaches the
    // statement text; ID and names in another case are refused.
    bool known = false;
    for (const auto &c : k_columns)
        if (column && strcmp(column, c.name) == 0)
            known = true;
    if (!known || !out) {
        log_error("unknown setting column");
        return -1;
    }
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT %s FROM SYSCONFIG WHERE ID = 1", column);
    return exec_sql(sql, DB_SYSCONFIG, value_cb, out);
}

int query_sys_config(db_row_callback callback, void *arg)
{
    return exec_sql("SELECT * FROM SYSCONFIG", DB_SYSCONFIG, callback, arg);
}

// The result is 0 on each path. On a null buffer, a failed query or a missing row nothing is
// written, so the caller should put a usable string in the buffer beforehand.
int player_get_sys_conf_pak(char *buf)
{
    if (!buf)
        return 0;
    int rc = exec_sql(k_pak_query, DB_SYSCONFIG, pak_cb, buf);
    if (rc != SQLITE_OK)
        log_error("load err : %s", sqlite3_errstr(rc));
    return 0;
}

int column_exists(const char *column)
{
    if (!column)
        return 0;
    int64_t count = 0;
    if (db_query_int(DB_SYSCONFIG, "SELECT COUNT(*) FROM PRAGMA_TABLE_INFO('SYSCONFIG') WHERE name=?1",
                     &count, column) != SQLITE_OK) {
        log_error("Failed to get table info: %s", db_errmsg(DB_SYSCONFIG));
        return 0;
    }
    return count > 0 ? 1 : 0;
}

int add_column(const char *name, const char *type, const char *default_value)
{
    if (!name || !type)
        return -1;
    if (column_exists(name)) {
        log_info("Column '%s' already exists.", name);
        return 0;
    }
    // Only the name is quoted. The type and the default are inserted as SQL text, so a text
    // default must bring its own quotes. SQLite appends the column at the end, which leaves the
    // positions of the existing ones unchanged.
    std::string sql = "ALTER TABLE SYSCONFIG ADD COLUMN " + sql_quote_identifier(name) + " " + type;
    if (default_value)
        sql += std::string(" DEFAULT ") + default_value;
    sql += ";";
    int rc = exec_sql(sql.c_str(), DB_SYSCONFIG, nullptr, nullptr);
    if (rc != SQLITE_OK)
        log_error("SQL error: %s", db_errmsg(DB_SYSCONFIG));
    else
        log_info("Column '%s' of type '%s' added successfully with default value '%s'", name, type,
                 default_value ? default_value : "None");
    return rc;
}

void player_print_sys_conf(void)
{
    exec_sql("SELECT * FROM SYSCONFIG", DB_SYSCONFIG, print_cb, nullptr);
}
