/*
 * table_peq.cc - the equaliser presets table and its built-in presets.
 */
#include "table_peq.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "box.h"
#include "db_internal.h"
#include "util.h"

namespace {

// One static buffer shared by the built-in presets below. It is not const because peq_preset_t
// holds style_name as a plain char pointer, and it must never reach free().
char k_empty_name[] = "";

/* The gain as stored: one decimal place. Bound as a number rather than
 * printed into the statement, so no locale can change its decimal point. */
double stored_gain(float gain)
{
    // Scale, round, scale back: 3.14 becomes 31.4, then 31, then 3.1. std::round takes halves away
    // from zero, so 1.25 is stored as 1.3 and -1.25 as -1.3.
    return std::round(static_cast<double>(gain) * 10.0) / 10.0;
}

// Row callback for a SELECT COUNT(*): arg is the int that receives the first column.
int count_cb(void *arg, int argc, char **argv, char **)
{
    if (argc > 0)
        *static_cast<int *>(arg) = str_to_int(argv[0]);
    return 0;
}

/* Columns of "select *": ID, STYLE_NAME, MASTER_GAIN, PARAMS_JSON, STYLE_PRESET. */
int peq_row_cb(void *arg, int argc, char **argv, char **)
{
    // Runs once per matching row. The column numbers follow the order in the CREATE TABLE below,
    // so a column added anywhere but at the end would shift them.
    auto *preset = static_cast<peq_preset_t *>(arg);
    if (argc < 5)
        return 0;
    // The argv strings live only as long as this call, hence the strdup. The old string is freed
    // first, so the preset must arrive with NULL or heap pointers, and a second matching row
    // replaces the first without leaking. A NULL column leaves the field as it was.
    if (argv[1]) {
        free_and_null(&preset->style_name);
        preset->style_name = strdup(argv[1]);
    }
    preset->master_gain = argv[2] ? strtof(argv[2], nullptr) : 0.0f;
    if (argv[3]) {
        free_and_null(&preset->params_json);
        preset->params_json = strdup(argv[3]);
    }
    preset->style_preset = str_to_int(argv[4]);
    return 0;
}

} // namespace

// The fields are preset number, name, master gain and parameters. The numbers run from 0 to 6 and
// then from 160 to 169, so an array index is not a preset number: index 7 holds preset 160. The
// names point at static storage, so never pass an entry, or a plain copy of one, to
// free_peq_preset() or get_peq_by_style_preset(), which free the name they find.
const peq_preset_t peq_default_presets[PEQ_DEFAULT_PRESETS] = {
    {0, k_empty_name, 0.0f, nullptr},   {1, k_empty_name, 0.0f, nullptr},
    {2, k_empty_name, 0.0f, nullptr},   {3, k_empty_name, 0.0f, nullptr},
    {4, k_empty_name, 0.0f, nullptr},   {5, k_empty_name, 0.0f, nullptr},
    {6, k_empty_name, 0.0f, nullptr},   {160, k_empty_name, 0.0f, nullptr},
    {161, k_empty_name, 0.0f, nullptr}, {162, k_empty_name, 0.0f, nullptr},
    {163, k_empty_name, 0.0f, nullptr}, {164, k_empty_name, 0.0f, nullptr},
    {165, k_empty_name, 0.0f, nullptr}, {166, k_empty_name, 0.0f, nullptr},
    {167, k_empty_name, 0.0f, nullptr}, {168, k_empty_name, 0.0f, nullptr},
    {169, k_empty_name, 0.0f, nullptr},
};

const char *peq_table_name(void)
{
    return "PEQ";
}

// A plain CREATE without IF NOT EXISTS: it returns -1 if the table is already there. STYLE_PRESET,
// not ID, is the key the functions below search by, and the table puts no UNIQUE on it.
int create_peq_table(void)
{
    if (exec_sql("CREATE TABLE PEQ (ID INTEGER PRIMARY KEY autoincrement, STYLE_NAME TEXT,     "
                 "MASTER_GAIN REAL, PARAMS_JSON TEXT, STYLE_PRESET INT)",
                 DB_SONG, nullptr, nullptr) != SQLITE_OK)
        return -1;
    return 0;
}

// On success this is the number of rows for the preset. It can exceed 1, as nothing in the table
// stops a preset from being inserted twice.
int check_peq_exist_by_style_preset(int style_preset)
{
    char sql[96];
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM PEQ WHERE STYLE_PRESET = %d", style_preset);
    int count = 0;
    int rc = exec_sql(sql, DB_SONG, count_cb, &count);
    if (rc != SQLITE_OK) {
        log_error("Failed to check existence of style_preset %d", style_preset);
        return rc;
    }
    return count;
}

// Adds a row without looking for an existing one, so a caller that wants one row per preset has to
// check first and use the update instead.
int insert_peq_by_style_preset(int style_preset, float master_gain, const char *style_name,
                               const char *params_json)
{
    auto guard = db_lock();
    int rc = SQLITE_OK;
    SqliteStmt stmt = db_prepare(DB_SONG,
                                 "INSERT INTO PEQ (STYLE_NAME, MASTER_GAIN, PARAMS_JSON, "
                                 "STYLE_PRESET) VALUES (?1, ?2, ?3, ?4)",
                                 &rc);
    // A failed prepare and a failed step both fall through to the log line below, with rc holding
    // the code of whichever failed. SQLITE_DONE is non-zero, so success is returned as a literal
    // 0.
    if (stmt) {
        bind_text_or_null(stmt.get(), 1, style_name);
        sqlite3_bind_double(stmt.get(), 2, stored_gain(master_gain));
        bind_text_or_null(stmt.get(), 3, params_json);
        sqlite3_bind_int(stmt.get(), 4, style_preset);
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE)
            return 0;
    }
    log_error("Failed to insert PEQ with style_preset %d", style_preset);
    return rc;
}

// Removes every row of the preset. SQLite matches column names without regard to case, so the
// lower-case style_preset is the same column.
int delete_peq_by_style_preset(int style_preset)
{
    char sql[96];
    snprintf(sql, sizeof sql, "delete from PEQ where style_preset = %d", style_preset);
    if (exec_sql(sql, DB_SONG, nullptr, nullptr) != SQLITE_OK)
        log_error("delete style_preset %d failed", style_preset);
    return 0;
}

int drop_peq_table(void)
{
    return exec_sql("DROP TABLE PEQ", DB_SONG, nullptr, nullptr);
}

// Rewrites name, gain and parameters together, with the gain rounded as on insert. To change the
// name alone, use update_peq_name_by_style_preset(), which leaves the other columns untouched.
int update_peq_by_style_preset(int style_preset, float master_gain, const char *style_name,
                               const char *params_json)
{
    auto guard = db_lock();
    SqliteStmt stmt = db_prepare(DB_SONG, "UPDATE PEQ SET STYLE_NAME = ?, MASTER_GAIN = ?, "
                                          "PARAMS_JSON = ? WHERE STYLE_PRESET = ?");
    if (!stmt)
        return 0;
    bind_text_or_null(stmt.get(), 1, style_name);
    sqlite3_bind_double(stmt.get(), 2, stored_gain(master_gain));
    bind_text_or_null(stmt.get(), 3, params_json);
    sqlite3_bind_int(stmt.get(), 4, style_preset);
    sqlite3_step(stmt.get());
    return 0;
}

int update_peq_name_by_style_preset(int style_preset, const char *style_name)
{
    auto guard = db_lock();
    int rc = SQLITE_OK;
    SqliteStmt stmt =
        db_prepare(DB_SONG, "UPDATE PEQ SET STYLE_NAME = ?1 WHERE STYLE_PRESET = ?2", &rc);
    if (stmt) {
        bind_text_or_null(stmt.get(), 1, style_name);
        sqlite3_bind_int(stmt.get(), 2, style_preset);
        // An UPDATE that matches no row also ends in SQLITE_DONE, so 0 means the statement ran,
        // not that the preset exists.
        rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE)
            return 0;
    }
    log_error("Failed to update PEQ with style_preset %d", style_preset);
    return rc;
}

// Fills preset through peq_row_cb(), so its string pointers must be NULL or heap-allocated on
// entry. If no row matches, the result is still SQLITE_OK and preset is unchanged. The strings
// then belong to the caller, who releases them with free_peq_preset().
int get_peq_by_style_preset(int style_preset, peq_preset_t *preset)
{
    if (!preset)
        return -1;
    char sql[96];
    snprintf(sql, sizeof sql, "select * from PEQ where STYLE_PRESET = %d", style_preset);
    int rc = exec_sql(sql, DB_SONG, peq_row_cb, preset);
    if (rc != SQLITE_OK)
        log_error("query error: %s\r\n", sql);
    return rc;
}

// Frees the two strings but not the struct itself, which may sit on the caller's stack.
void free_peq_preset(peq_preset_t *preset)
{
    if (!preset)
        return;
    free_and_null(&preset->style_name);
    free_and_null(&preset->params_json);
}

int print_table_structure(sqlite3 *db, const char *table)
{
    // A table name cannot be a bound parameter, so it is quoted as an identifier and joined into
    // the text.
    std::string sql = "PRAGMA table_info(" + sql_quote_identifier(table) + ");";
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        printf("Failed to fetch table structure: %s\n", sqlite3_errmsg(db));
        return sqlite3_finalize(raw);
    }
    printf("Table Structure for %s:\n", table);
    printf("Column ID | Name | Type | Not Null | Default Value | Primary Key\n");
    while (sqlite3_step(raw) == SQLITE_ROW) {
        auto text = [raw](int col) {
            const unsigned char *t = sqlite3_column_text(raw, col);
            return t ? reinterpret_cast<const char *>(t) : "NULL";
        };
        printf("%d | %s | %s | %d | %s | %d\n", sqlite3_column_int(raw, 0), text(1), text(2),
               sqlite3_column_int(raw, 3), text(4), sqlite3_column_int(raw, 5));
    }
    return sqlite3_finalize(raw);
}

int print_table_data(sqlite3 *db, const char *table)
{
    std::string sql = "SELECT * FROM " + sql_quote_identifier(table) + ";";
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        printf("Failed to fetch table data: %s\n", sqlite3_errmsg(db));
        return sqlite3_finalize(raw);
    }
    printf("\nTable Data for %s:\n", table);
    int columns = sqlite3_column_count(raw);
    for (int c = 0; c < columns; c++)
        printf("%s | ", sqlite3_column_name(raw, c));
    printf("\n");
    while (sqlite3_step(raw) == SQLITE_ROW) {
        for (int c = 0; c < columns; c++) {
            const unsigned char *t = sqlite3_column_text(raw, c);
            printf("%s | ", t ? reinterpret_cast<const char *>(t) : "NULL");
        }
        printf("\n");
    }
    // sqlite3_finalize() repeats the error of the last step, so a loop cut short by a failure
    // still shows in the return value. It must also run before the connection is closed.
    return sqlite3_finalize(raw);
}

int print_peq_table(void)
{
    // Uses a connection of its own, opened read-only, so the dump cannot change the file or create
    // a missing one.
    std::string path = box_path(DB_DIR "song.db");
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fprintf(stderr, "Can't open database: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        // sqlite3_open_v2() usually hands back a handle even when it fails, and that handle has to
        // be closed too. Closing NULL does nothing.
        sqlite3_close(db);
        return 0;
    }
    print_table_structure(db, peq_table_name());
    print_table_data(db, peq_table_name());
    fflush(stdout);
    sqlite3_close(db);
    return 0;
}
