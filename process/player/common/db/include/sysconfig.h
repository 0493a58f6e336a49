/*
 * sysconfig.h - the settings store: row 1 of SYSCONFIG in sysconfig.db, one
 * INT column per setting, and the settings text that the panel daemon reads.
 */
#ifndef TQ58_SYSCONFIG_H
#define TQ58_SYSCONFIG_H

#include <sqlite3.h>

#include "db_manager.h"

/* A setting's key: its column position after ID. */
enum sys_conf_key {
    SYS_CONF_DSD_MODE = 1,
    SYS_CONF_OUT_DEV = 2,
    SYS_CONF_VOLUME = 3,
    SYS_CONF_WORK_MODE = 4,
    SYS_CONF_LIGHT_LEVEL = 5,
    SYS_CONF_LIGTH_ON_TIME = 6,
    SYS_CONF_RGB_LEVEL = 7,
    SYS_CONF_MUTE = 8,
    SYS_CONF_VOL_MODE = 9,
    SYS_CONF_RGB_STATUS = 10,
    SYS_CONF_RGB_COLOUR = 11,
    SYS_CONF_TRIGGER_IN = 12,
    SYS_CONF_SYS_THEME = 13,
    SYS_CONF_LANGUAGE = 14,
    SYS_CONF_USB_MODE = 15,
    SYS_CONF_NETWORK_MODE = 16,
    SYS_CONF_EQ_TYPE = 17,
    SYS_CONF_MAX_VOL = 18,
    SYS_CONF_BALANCE_VOL = 19,
    SYS_CONF_POWER_SAVE = 20,
    SYS_CONF_FILTER_TYPE = 21,
    SYS_CONF_PLAY_MODE = 22,
    SYS_CONF_MEMORY_PLAY = 23,
    SYS_CONF_FOLDER_JUMP = 24,
    SYS_CONF_PLAY_GAP = 25,
    SYS_CONF_INPUT_MODE = 26,
    SYS_CONF_VOL_KNOB_MODE = 27,
    SYS_CONF_OTA_CFG = 28
};

#define SYS_CONF_KEY_NUM 28
/* Room for the settings text, terminator included. */
#define SYS_CONF_PAK_LEN 1024
#define SYS_CONF_PAK_FORMAT                                                                \
    "DSD_MODE=%d,OUT_DEV=%d,VOLUME=%d,WORK_MODE=%d,LIGHT_LEVEL=%d,LIGTH_ON_TIME=%d,"       \
    "RGB_LEVEL=%d,MUTE=%d,VOL_MODE=%d,RGB_STATUS=%d,MEM_PLAY=%d"

/* Column name of a key 1..28, null for any other key. */
const char *sys_conf_column_name(int key);
/* Default value of a key 1..28 (0 for any other key). */
int sys_conf_default_value(int key);

/* Start-up: creates the table, brings an older layout up to date keeping
 * the stored values, and writes the default row when row 1 is missing. 0. */
int init_sys_conf_table(void);
/* Creates SYSCONFIG: 0 or -1. */
int create_sys_config_tab(void);
/* 1 when a row with the ID exists, else 0. */
int sys_conf_record_exists(int id);
/* Upgrades a table of an older layout (fewer than 29 columns) to the
 * current columns in their order; stored values are kept and new columns
 * take their defaults. A table with 29 columns or more is left alone. */
void check_db_is_new(void);
/* Writes the defaults into row 1 (update or insert). SQLite result. */
int create_def_sys_cfg(void);
/* Binds ID 1 and the 28 defaults to ?1..?29; nothing for a null statement. */
void bind_def_sys_cfg(sqlite3_stmt *stmt);
/* Stores one setting: SQLite result; -1 for a key outside 1..28. */
int save_sys_conf_data(int key, int value);
/* Reads one setting of row 1 by its column name (only the 28 names are
 * accepted, -1 otherwise): *out = the value, 0 when NULL, unchanged when
 * there is no row. Result of exec_sql. */
int get_sys_conf_value(const char *column, int *out);
/* "SELECT * FROM SYSCONFIG" with the callback; result of exec_sql. */
int query_sys_config(db_row_callback callback, void *arg);
/* The settings text of row 1 into buf (SYS_CONF_PAK_LEN bytes); MUTE is
 * always 0. Returns 0; without a readable row buf is left as it was. */
int player_get_sys_conf_pak(char *buf);
/* "SYSCONFIG". */
const char *sys_config_table_name(void);

/* Adds a column to SYSCONFIG when it is missing (type and default are the
 * code's own texts; default may be null). SQLite result, 0 when present. */
int add_column(const char *name, const char *type, const char *default_value);
/* 1 when SYSCONFIG has the column, else 0. */
int column_exists(const char *column);
/* Debugging aid: every column of the settings rows on standard output. */
void player_print_sys_conf(void);

#endif
