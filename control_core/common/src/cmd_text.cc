/*
 * cmd_text.cc - parser and builder of the command text, with the table of
 * header classes by code.
 */
#include "cmd_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util.h"

namespace {

// The class is also the number of 4-digit hex arguments after the code and the length field, so
// moving a code to another table shifts where mq_cut_out_data starts reading its body. The
// comparison is case-sensitive: "a202" matches, "A202" does not.
constexpr std::string_view k_class0[] = {"0425", "0435", "0445", "0501", "0105",
                                         "0202", "0599", "0503", "a202", "a501"};
constexpr std::string_view k_class1[] = {
    "0401", "0411", "0450", "0451", "0452", "0453", "0402", "0416", "0460", "0461", "0462",
    "0403", "0410", "0470", "0471", "0472", "0473", "0474", "0404", "0417", "0480", "0481",
    "0482", "0405", "0418", "0419", "0420", "0421", "0422", "0406", "0426", "0407", "0502",
    "0201", "0102", "0104", "0106", "0203", "0412", "0413", "0414", "0415", "0465", "0495",
    "0496", "0497", "0498", "0408", "0490", "0491", "0409", "a503", "a401", "a402", "a412",
    "a403", "a413", "a404", "a414", "a405", "a415", "a465", "a425", "a435", "a445", "a406",
    "a407", "a408", "a502", "a460", "a461", "a462", "a470", "a471", "a472", "a473", "a480",
    "a481", "a482", "a418", "a419", "a420", "a421", "a422", "a495", "a496", "a497", "a490",
    "a491", "a102", "a599"};
constexpr std::string_view k_class2[] = {"0103", "0100", "0101", "a204", "a103"};

template <size_t N>
bool in_table(const std::string_view (&table)[N], std::string_view code)
{
    for (auto c : table)
        if (c == code)
            return true;
    return false;
}

/* The leading hexadecimal digits of at most n characters; 0 without one. */
int parse_hex_digits(const char *p, size_t n)
{
    // Unsigned arithmetic lets eight digits fill the whole word, so "ffffffff" ends as -1 after
    // the cast. A "0x" prefix is not skipped: parsing stops at the x and gives 0.
    unsigned int v = 0;
    for (size_t i = 0; i < n && p[i]; i++) {
        char c = p[i];
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16u + d;
    }
    return static_cast<int>(v);
}

/* A 4-character field at pos read as hex; 0 when it is missing or does not
 * start with a hexadecimal digit. The field stops early where the text ends. */
int read_hex_field(const char *text, size_t text_len, size_t pos)
{
    if (pos >= text_len)
        return 0;
    // The count is cut to what is left of the text: with 7 characters and pos 4, three digits are
    // read.
    return parse_hex_digits(text + pos, text_len - pos < 4 ? text_len - pos : 4);
}

}  // namespace

int get_cmd_type(const char *code)
{
    if (!code)
        return -1;
    // strnlen bounds the read, so the code may be the start of a longer text and needs no
    // terminator after CMD_CODE_LEN characters.
    std::string_view c(code, strnlen(code, CMD_CODE_LEN));
    if (c.size() < CMD_CODE_LEN)
        return -1;
    if (in_table(k_class0, c))
        return 0;
    // Codes that start with 06 or a6 belong to class 1 as a whole family, without table entries.
    if (c.substr(0, 2) == "06" || c.substr(0, 2) == "a6" || in_table(k_class1, c))
        return 1;
    if (in_table(k_class2, c))
        return 2;
    return -1;
}

// Splits a text into code, total length, arguments and body. For "040100100005abcd" the class is
// 1, data_len 0x10 = 16, arg1 5, the header 12 characters and the body "abcd". The caller owns the
// record and releases it with mq_cmd_free.
mq_cmd_t *mq_cut_out_data(const char *text)
{
    if (!text)
        return nullptr;
    // Zeroed memory leaves arguments the class lacks at 0 and other at null when there is no body.
    auto *rec = static_cast<mq_cmd_t *>(calloc(1, sizeof(mq_cmd_t)));
    if (!rec) {
        log_error("malloc failed!");
        return nullptr;
    }
    size_t text_len = strlen(text);
    memcpy(rec->cmd, text, text_len < CMD_CODE_LEN ? text_len : CMD_CODE_LEN);
    rec->data_len = read_hex_field(text, text_len, 4);

    int type = get_cmd_type(rec->cmd);
    if (type < 0) {
        log_debug("cmd:%s can not be cut", rec->cmd);
        log_error("no valid cmd");
        free(rec);
        return nullptr;
    }
    rec->type = type;
    // Code and length field take 8 characters, and each argument 4 more: 8, 12 or 16 for classes
    // 0, 1 and 2.
    size_t header = 8 + 4 * static_cast<size_t>(type);
    if (type >= 1)
        rec->arg1 = read_hex_field(text, text_len, 8);
    if (type == 2)
        rec->arg2 = read_hex_field(text, text_len, 12);

    // data_len counts the header too. A value that does not exceed the header means no body, not
    // an error.
    if (rec->data_len > static_cast<int>(header)) {
        size_t want = static_cast<size_t>(rec->data_len) - header;
        size_t have = text_len > header ? text_len - header : 0;
        // The smaller of announced and present length is copied, so a too large length field
        // cannot read past the text, and characters beyond the announced length are dropped.
        size_t n = want < have ? want : have;
        if (n > 0) {
            rec->other = static_cast<char *>(malloc(n + 1));
            if (!rec->other) {
                log_error("malloc failed!");
                free(rec);
                return nullptr;
            }
            memcpy(rec->other, text + header, n);
            rec->other[n] = '\0';
        }
    }
    return rec;
}

void mq_cmd_free(mq_cmd_t *cmd)
{
    if (!cmd)
        return;
    // The body is a separate allocation and has to go before the record that points to it.
    free_and_null(&cmd->other);
    free(cmd);
}

int get_cmd_max_len(int type)
{
    switch (type) {
    case 0:
        return CMD_MAX_LEN_CLASS0;
    case 1:
    case 2:
        return CMD_MAX_LEN_CLASS12;
    default:
        // With -1 as the limit, even an empty body or list counts as too long, so callers need no
        // separate check for an unknown class.
        return -1;
    }
}

// Builds the form that mq_cut_out_data reads. Code "0401", header_len 12, fields "0005" and body
// "abcd" give "040100100005abcd". header_len must cover code, length field and fields, since it is
// added to the body length unchecked against them. On success the caller frees *out.
int generate_command(int type, const char *code, int header_len, const char *fields,
                     const char *body, char **out)
{
    if (!out)
        return -1;
    const char *c = code ? code : "";
    const char *f = fields ? fields : "";
    const char *b = body ? body : "";
    int limit = get_cmd_max_len(type);
    int body_len = static_cast<int>(strlen(b));
    if (body_len > limit) {
        log_debug("len > max_len: %d > %d", body_len, limit);
        return -1;
    }
    char len_field[16];
    snprintf(len_field, sizeof len_field, "%04x", header_len + body_len);
    size_t size = strlen(c) + strlen(len_field) + strlen(f) + static_cast<size_t>(body_len) + 1;
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) {
        *out = nullptr;
        log_error("%s %d:malloc buf failed!", __func__, __LINE__);
        return -1;
    }
    snprintf(buf, size, "%s%s%s%s", c, len_field, f, b);
    *out = buf;
    return 0;
}

int hex_str_to_int(const char *text)
{
    // Eight digits are the most that fit the 32-bit value.
    return text ? parse_hex_digits(text, 8) : 0;
}

void int_to_hex4(int value, char *out)
{
    // out needs room for 5 bytes, terminator included. The mask keeps the low 16 bits, so the
    // width stays at four digits: -1 gives "FFFF" and 65537 gives "0001".
    if (out)
        snprintf(out, 5, "%04X", static_cast<unsigned int>(value) & 0xFFFFu);
}
