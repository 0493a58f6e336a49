/*
 * bluetooth_db.h - the Bluetooth peer table: the devices the box has seen,
 * paired with or connected to as a Bluetooth source, in a small SQLite
 * database of their own (/usr/data/bt.db, table BT_STATUS) with its own
 * handle and lock. The peer registry of the control server is its user.
 *
 * Every operation holds the table's lock for all of its statements, so
 * that no statement of another thread lands inside its transaction; every
 * value reaches SQLite as a bound parameter.
 */
#ifndef TQ58_BLUETOOTH_DB_H
#define TQ58_BLUETOOTH_DB_H

#include <cstddef>
#include <mutex>

#include <sqlite3.h>

#define BT_DB_FILE "/usr/data/bt.db"
#define BT_STATUS_TABLE "BT_STATUS"
#define MAX_DEVICES 100

/* STATUS values. */
enum bt_device_status_e { BT_DEV_SEEN = 0, BT_DEV_PAIRED = 1, BT_DEV_CONNECTED = 2 };

typedef struct bt_device_t {
    char address[18]; /* "11:22:33:44:55:66" */
    char name[100];
    int status;       /* bt_device_status_e */
} bt_device_t;

typedef struct bt_db_t {
    sqlite3 *bt_db; /* null while closed */
    int open;
    std::recursive_mutex lock;
} bt_db_t;

/* The state, from bt_db_init to bt_db_deinit; null otherwise. */
extern bt_db_t *g_bt_db;

/* Creates the state (a second call keeps it). */
void bt_db_init(void);
/* Closes the handle and forgets the state. */
void bt_db_deinit(void);
/* Opens the database on first use: 0, SQLite's error code, or -1 without
 * a state. */
int get_bt_db(void);
void close_bt_db(void);

/* Number of tables of that name; -1 without a handle or on failure. */
int CheckTableExist(const char *table);
/* Creates BT_STATUS: 0, SQLite's error, or -1 when there is no handle,
 * the table exists or the check failed. */
int create_bt_status_table(void);
typedef int (*bt_row_callback)(void *arg, int argc, char **argv, char **col_names);
/* One statement of the caller's own text: SQLite's result, -1 when closed. */
int bt_exec_sql(const char *sql, bt_row_callback callback, void *arg);
/* Drops BT_STATUS (no other table) and closes the database. */
void bt_drop_table(const char *table);
/* Copies text into out (out_size bytes, always terminated, an escape never
 * cut): single quotes doubled, a backslash before every double quote,
 * backslash, percent sign and ampersand. The characters written. */
int escape_sql_text(const char *text, char *out, size_t out_size);
/* Flushes the database file to storage: the flush's result, or the open's
 * negative one. */
int sync_data(void);

/* Rows. A null text or a negative number goes in as NULL. */
int bluetooth_save_status(int status, const char *addr, const char *name, int codec,
                          int sample_rate, int bits, int quality, int id);
/* STATUS, address and name of the device, -1 for the playback columns: 0,
 * or -1 when the statement cannot be prepared. */
int save_device_to_db(const bt_device_t *dev);
int save_all_devices_to_db(const bt_device_t *list, int count);
/* Rows with that address; -1 on failure. */
int check_device_exists_in_db(const char *addr);
/* The address of the row with that ID into out: 0 or -1. */
int get_addr_from_id(int id, char *out, size_t out_size);
/* Appends the paired and connected rows to list (count in and out): 0, or
 * -1 when the list would pass MAX_DEVICES or on failure. */
int get_paired_devices_from_db(bt_device_t *list, int *count);
/* Appends every row, stopping at MAX_DEVICES with 0; -1 on failure. */
int get_devices_from_db(bt_device_t *list, int *count);
/* Deletes the seen-only rows whose address is none of the list's: 0 or -1. */
int remove_undiscovered_unpaired_devices(const bt_device_t *list, int count);
int bluetooth_update_status_by_id(int id, int status);
/* 0 when a row changed, -1 when none did or on failure. */
int bluetooth_update_status_by_address(const char *addr, int status);
int bluetooth_update_by_name(const char *name, int status, int sample_rate, int bits,
                             int quality);
int bluetooth_update_by_id(int id, int status, int sample_rate, int bits, int quality);
/* Moves the device to ID 1, the rows before it one place on, in one
 * transaction: 0, or -1 (nothing changed) when no row has the address or a
 * step fails. */
int bluetooth_update_and_reorder_by_address(const char *addr);
/* The same by ID, also setting STATUS 2: 0 or -1. */
int bluetooth_update_and_reorder(int id);
/* Logs every row. */
void print_all_bt_status(void);

#endif
