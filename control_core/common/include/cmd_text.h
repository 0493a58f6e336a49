/*
 * cmd_text.h - the command text of the queues and the phone link:
 *
 *   code(4) | total length(4 hex) | [arg1(4 hex)] | [arg2(4 hex)] | body
 *
 * The header class (0: 8 characters, 1: 12, 2: 16) belongs to the code and
 * is not written in the text. Readers accept either case of hex digits;
 * generate_command() writes lower case.
 */
#ifndef TQ58_CMD_TEXT_H
#define TQ58_CMD_TEXT_H

#define CMD_CODE_LEN 4
#define CMD_MAX_LEN_CLASS0 948
#define CMD_MAX_LEN_CLASS12 8192

/* One parsed command text. The caller frees `other` and then the record
 * (free_and_null). */
typedef struct mq_cmd {
    int type;       /* header class 0, 1 or 2 */
    char cmd[8];    /* the 4-character code, terminated */
    int data_len;   /* total length from the header */
    int arg1;       /* classes 1 and 2, else 0 */
    int arg2;       /* class 2, else 0 */
    char *other;    /* the body; null when the length leaves none */
} mq_cmd_t;

/* The header class of a code (its first 4 characters): 0, 1, 2, or -1. */
int get_cmd_type(const char *code);

/* Parses one command text (only read). Null for an unknown code or when
 * memory runs out. A missing or non-hex length or argument field reads as 0;
 * the body is never an empty text. */
mq_cmd_t *mq_cut_out_data(const char *text);

/* Frees the body and the record; nothing for null. */
void mq_cmd_free(mq_cmd_t *cmd);

/* The longest body of a class: 948 (class 0), 8192 (1 and 2), else -1. */
int get_cmd_max_len(int type);

/* Builds code + "%04x"(header_len + body length) + fields + body into a new
 * text in *out (the caller frees it). -1 when the body is over the class's
 * limit (then *out is not written) or memory runs out (*out null). */
int generate_command(int type, const char *code, int header_len, const char *fields,
                     const char *body, char **out);

/* The text read as hexadecimal (0 without a digit); the value as four
 * upper-case hexadecimal digits into out (5 bytes). */
int hex_str_to_int(const char *text);
void int_to_hex4(int value, char *out);

#endif
