/*
 * table_peq.h - the equaliser presets, PEQ of song.db: one row per style
 * preset with its name, master gain and parameters as JSON text. Start-up
 * seeds the 17 built-in presets that the table lacks.
 */
#ifndef TQ58_TABLE_PEQ_H
#define TQ58_TABLE_PEQ_H

#include <sqlite3.h>

typedef struct peq_preset {
    int style_preset;
    char *style_name;  /* owned when filled by get_peq_by_style_preset */
    float master_gain;
    char *params_json; /* owned when filled by get_peq_by_style_preset */
} peq_preset_t;

#define PEQ_DEFAULT_PRESETS 17
/* Presets 0..6 and 160..169 with an empty name, gain 0.0 and no parameters. */
extern const peq_preset_t peq_default_presets[PEQ_DEFAULT_PRESETS];

/* "PEQ". */
const char *peq_table_name(void);
/* 0, or -1. */
int create_peq_table(void);
/* Rows with the preset; on a failed query the non-zero result of exec_sql. */
int check_peq_exist_by_style_preset(int style_preset);
/* One row (gain written with one decimal place, texts bound; a null
 * parameters text stores NULL): 0, or the failing result. */
int insert_peq_by_style_preset(int style_preset, float master_gain, const char *style_name,
                               const char *params_json);
/* Always 0. */
int delete_peq_by_style_preset(int style_preset);
int drop_peq_table(void);
/* Always 0. */
int update_peq_by_style_preset(int style_preset, float master_gain, const char *style_name,
                               const char *params_json);
/* 0, or the failing result. */
int update_peq_name_by_style_preset(int style_preset, const char *style_name);
/* Fills *preset from the preset's row (the last when several): 0, or the
 * failing result. Release the texts with free_peq_preset. */
int get_peq_by_style_preset(int style_preset, peq_preset_t *preset);
void free_peq_preset(peq_preset_t *preset);

/* Printing aids for a person at a console: the structure and rows of PEQ
 * from song.db, read on a connection of its own, on standard output. */
int print_peq_table(void);
/* "PRAGMA table_info" of a table, one line a column; the finalize result. */
int print_table_structure(sqlite3 *db, const char *table);
/* Every row of a table, values separated by " | "; the finalize result. */
int print_table_data(sqlite3 *db, const char *table);

#endif
