/*
 * encode_util.h - text encoding detection and conversion to UTF-8, and the
 * small text utilities that go with it (UTF-8 checks and safe truncation,
 * hexadecimal, form and "\x" unescaping).
 *
 * Every function works only on its arguments: each conversion opens its own
 * iconv descriptor and each detection its own detector, so all of them may
 * run on any thread at once. Results are 0 for success and -1 for failure
 * unless a comment says otherwise. Lengths are byte counts.
 */
#ifndef TQ58_ENCODE_UTIL_H
#define TQ58_ENCODE_UTIL_H

#include <cstddef>
#include <cstdint>

/* ---- conversion ---------------------------------------------------------
 * The counters are iconv's: *in_len is the number of input bytes and is left
 * holding the bytes not consumed; *out_len is the output room and is left
 * holding the room not used. The room never counts the terminator: out must
 * hold *out_len + 1 bytes. On success the output is terminated right after
 * the converted bytes; on failure it holds what was converted before the
 * stop, unterminated. */

/* From the named charset into UTF-8 (with transliteration). */
int iconv_str_to_utf8(const char *charset, const char *in, char *out, size_t *in_len,
                      size_t *out_len);

/* iconv_str_to_utf8 with the source charset fixed. */
int ucs2be_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);   /* "UCS-2BE" */
int ucs4_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);     /* "UCS-4" */
int ucs2_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);     /* "UCS-2" */
int utf16le_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);  /* "UTF-16LE" */
int utf16_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);    /* "UTF-16" */
int utf16be_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);  /* "UTF-16BE" */
int gbk_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);      /* "GBK" */
int wchar_to_utf8(const char *in, char *out, size_t *in_len, size_t *out_len);    /* "WCHAR_T" */

/* Between two charsets exactly as named (no suffix added). */
int iconv_str_encode(const char *to_charset, const char *from_charset, const char *in, char *out,
                     size_t *in_len, size_t *out_len);

/* From UTF-8 into the named charset with "//TRANSLIT" appended. */
int iconv_utf8_to_str(const char *to_charset, const char *in, char *out, size_t *in_len,
                      size_t *out_len);

/* ---- detection ---------------------------------------------------------- */

/* Detects the charset of len bytes. On success *charset receives a copy of
 * the name that the caller releases with free() and the result is 0; -1 when
 * nothing was detected (*charset untouched). */
int detect_charset(const char *buf, size_t len, char **charset);

/* Detects and converts an unlabelled 8-bit text into out (out_size bytes,
 * terminator included). When nothing is detected out is empty; when the
 * conversion fails out holds the unchanged text, cut on a UTF-8 character
 * boundary to fit. Nothing for a null text. */
void ansi_to_utf8(const char *text, char *out, size_t out_size);

/* Decodes a tag text into UTF-8 in out (out_size bytes, terminator included):
 *  - hex-coded: "00" + hexadecimal GBK, or "01"/"02" + hexadecimal UTF-16BE
 *    (an odd last digit is ignored);
 *  - text that is already UTF-8 is copied (cut on a character boundary);
 *  - any other text is detected and converted as by ansi_to_utf8, without
 *    its fallback (out keeps what was converted, or stays empty).
 * Nothing for a null text. */
void decode_tag_text(const char *text, char *out, size_t out_size);

/* Classes of guess_text_encoding(). */
enum text_encoding_class {
    TEXT_ENCODING_ASCII = 0,
    TEXT_ENCODING_GB2312 = 1,
    TEXT_ENCODING_UTF8 = 2,
    TEXT_ENCODING_UNICODE = 3,
    TEXT_ENCODING_GBK = 4
};

/* Encoding class by byte statistics: only ASCII, GB2312 or UNICODE (a
 * UTF-16 byte-order mark) come out. */
int guess_text_encoding(const char *buf, int len);

/* ---- UTF-8 -------------------------------------------------------------- */

/* 1 when the bytes are well-formed UTF-8 by lead and continuation bytes
 * (overlong forms and surrogates are not checked), else 0; 1 for len <= 0. */
int is_utf8_text(const char *buf, int len);

/* The code point of the first UTF-8 sequence (one to six bytes) of a
 * terminated text; *next (when next is given) receives the address right
 * after it. 0 for an empty text or a sequence that the terminator cuts
 * short, and then *next is not written. */
uint32_t utf8_to_unicode(const char *text, const char **next);

/* Copies whole UTF-8 sequences of src into dst (size bytes, terminator
 * included): dst holds at most size - 1 bytes and never a split sequence.
 * Nothing when src or dst is null or size is 0. */
void utf8_safe_copy(const char *src, char *dst, size_t size);

/* ---- small text helpers ------------------------------------------------- */

/* Removes leading blanks (0x20) in place; -1 for a null, empty or all-blank
 * text (left unchanged), else 0. */
int trim_leading_spaces(char *text);

/* Value 0-15 of a hexadecimal digit (either case); any other character is
 * logged (without the character) and gives 0. */
int char_to_int(char c);

/* Byte of two hexadecimal digits, a bad digit counting as 0. */
unsigned char hex_pair_to_byte(char high, char low);

/* Writes one byte per digit pair of hex into out (at most out_size bytes),
 * stopping at a pair that the terminator cuts; no terminator is written.
 * Returns the number of bytes written. */
int hex_to_bytes(const char *hex, unsigned char *out, size_t out_size);

/* Form decoding of len bytes of text ("%XY" -> byte, "+" -> blank) into out
 * (out_size bytes, terminator included; a result longer than out_size - 1 is
 * cut on a UTF-8 character boundary). The output is terminated; len < 1 gives
 * the empty text. Returns the number of bytes written before the terminator
 * (a "%00" gives an inner zero byte). Decoded bytes are never logged. */
int url_decode(const char *text, int len, char *out, size_t out_size);

/* Replaces each "\xXY" escape in len bytes of text by its byte, writing into
 * out (out_size bytes; a result longer than out_size - 1 is cut on a UTF-8
 * character boundary) and terminating it. Returns the number of bytes
 * written before the terminator. */
int unescape_hex_escapes(const char *text, int len, char *out, size_t out_size);

/* Swaps the two bytes of each 16-bit unit of len bytes in place (an odd last
 * byte is left as it is). */
void swap_utf16_bytes(void *buf, size_t len);

/* 1 when every character is a hexadecimal digit (also for ""), else 0. */
int is_hex_text(const char *text);

/* 1 when len >= 2 and the bytes begin FF FE, else 0. */
int has_utf16le_bom(const char *buf, size_t len);

/* 1 when bit (bit_number - 1) of the value's low byte is set, else 0; -1 for
 * a bit number outside 1-8. */
int get_bit(int value, int bit_number);

#endif
