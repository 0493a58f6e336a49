/*
 * http.cc - the incremental HTTP/1.1 response reader: the two character
 * machines and the feed that drives them. Only header keys and values are
 * copied (into one scratch block, reused for every header); body bytes go
 * to the body callback straight from the caller's buffer.
 */
#include "http.h"

#include <cstring>

namespace {

/* Header machine: rows are states, columns character classes ('\t' 1,
 * '\n' 2, '\r' 3, ' ' 4, ',' 5, ':' 6, anything else 0; 7 is never
 * selected). The low four bits are the next state, the high bits say what
 * the character is. */
const unsigned char header_table[11][8] = {
    /* 0 HTTP version */ {0x80, 0x01, 0xC1, 0xC1, 0x01, 0x80, 0x80, 0xC1},
    /* 1 status code */ {0x81, 0x02, 0xC1, 0xC1, 0x02, 0x01, 0x01, 0xC1},
    /* 2 reason phrase */ {0x82, 0x82, 0x04, 0x03, 0x82, 0x82, 0x82, 0xC1},
    /* 3 LF after the status line's CR */ {0xC1, 0xC1, 0x04, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1},
    /* 4 start of a header line */ {0x84, 0xC1, 0xC0, 0x05, 0xC1, 0xC1, 0x06, 0xC1},
    /* 5 LF ending the header block */ {0xC1, 0xC1, 0xC0, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1},
    /* 6 white space before a value */ {0x87, 0x06, 0xC1, 0xC1, 0x06, 0x87, 0x87, 0xC1},
    /* 7 value */ {0x87, 0x87, 0xC4, 0x0A, 0x87, 0x88, 0x87, 0xC1},
    /* 8 after a comma in a value */ {0x87, 0x88, 0x06, 0x09, 0x88, 0x88, 0x87, 0xC1},
    /* 9 LF after a CR inside a value */ {0xC1, 0xC1, 0x06, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1},
    /* 10 LF after a value's CR */ {0xC1, 0xC1, 0xC4, 0xC1, 0xC1, 0xC1, 0xC1, 0xC1},
};

/* Chunk machine: classes '\n' 1, '\r' 2, a hexadecimal digit 3, anything
 * else 0. */
const unsigned char chunk_table[5][4] = {
    /* 0 first digit of a chunk size */ {0xC1, 0xC1, 0xC1, 0x01},
    /* 1 further digits, then CR */ {0xC1, 0xC1, 0x02, 0x81},
    /* 2 LF after the size line */ {0xC1, 0x83, 0xC1, 0xC1},
    /* 3 CR after the chunk data */ {0xC1, 0xC1, 0x04, 0xC1},
    /* 4 LF after the chunk data */ {0xC1, 0xC0, 0xC1, 0xC1},
};

int header_class(char ch)
{
    switch (ch) {
    case '\t': return 1;
    case '\n': return 2;
    case '\r': return 3;
    case ' ': return 4;
    case ',': return 5;
    case ':': return 6;
    default: return 0;
    }
}

int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

void release_scratch(http_response_parser *p)
{
    if (p->scratch && p->callbacks.realloc_scratch)
        p->callbacks.realloc_scratch(p->opaque, p->scratch, 0);
    p->scratch = nullptr;
    p->scratch_size = 0;
}

/* Room for one more byte of the header being read; false when the header
 * is too long or the space cannot be had. */
bool grow_scratch(http_response_parser *p)
{
    const int need = p->key_length + p->value_length + 1;
    if (need > HTTP_MAX_HEADER)
        return false;
    if (need <= p->scratch_size)
        return true;
    int size = p->scratch_size + p->scratch_size / 2;
    if (size < need)
        size = need;
    if (size < 64)
        size = 64;
    if (!p->callbacks.realloc_scratch)
        return false;
    void *grown = p->callbacks.realloc_scratch(p->opaque, p->scratch, size);
    if (!grown)
        return false;
    p->scratch = static_cast<char *>(grown);
    p->scratch_size = size;
    return true;
}

/* The value of a Content-Length header: decimal digits, at most
 * HTTP_MAX_LENGTH; -2 for anything else. */
int content_length_value(const char *v, int n)
{
    if (n <= 0)
        return -2;
    int len = 0;
    for (int i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return -2;
        len = len * 10 + (v[i] - '0');
        if (len > HTTP_MAX_LENGTH)
            return -2;
    }
    return len;
}

/* The header block ends: the status goes out, and what follows is chosen
 * by the headers. */
void end_header_block(http_response_parser *p, bool ok)
{
    if (p->callbacks.code)
        p->callbacks.code(p->opaque, p->code);
    if (!ok || p->parse_state != 0 || p->code_digits != 3)
        p->state = HTTP_STATE_FAILED;
    else if (p->chunked) {
        p->content_length = 0;
        p->state = HTTP_STATE_CHUNK_HEADER;
    } else if (p->content_length == 0)
        p->state = HTTP_STATE_DONE;
    else if (p->content_length > 0)
        p->state = HTTP_STATE_BODY;
    else if (p->content_length == -1)
        p->state = HTTP_STATE_BODY_TO_CLOSE;
    else
        p->state = HTTP_STATE_FAILED;
}

/* One character of the status line or the header block. */
void header_char(http_response_parser *p, char ch)
{
    switch (http_header_step(&p->parse_state, ch)) {
    case HTTP_HEADER_END:
        end_header_block(p, true);
        break;
    case HTTP_HEADER_CODE:
        if (ch < '0' || ch > '9' || p->code_digits >= 3) {
            end_header_block(p, false);
            break;
        }
        p->code = p->code * 10 + (ch - '0');
        p->code_digits++;
        break;
    case HTTP_HEADER_KEY:
        if (!grow_scratch(p)) {
            end_header_block(p, false);
            break;
        }
        p->scratch[p->key_length++] =
            static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        break;
    case HTTP_HEADER_VALUE:
        if (!grow_scratch(p)) {
            end_header_block(p, false);
            break;
        }
        p->scratch[p->key_length + p->value_length++] = ch;
        break;
    case HTTP_HEADER_STORE: {
        const char *key = p->scratch ? p->scratch : "";
        const char *value = key + p->key_length;
        if (p->key_length == 17 && memcmp(key, "transfer-encoding", 17) == 0) {
            p->chunked = p->value_length == 7 && memcmp(value, "chunked", 7) == 0;
        } else if (p->key_length == 14 && memcmp(key, "content-length", 14) == 0) {
            const int len = content_length_value(value, p->value_length);
            if (len < 0) {
                end_header_block(p, false);
                break;
            }
            p->content_length = len;
        }
        if (p->callbacks.header)
            p->callbacks.header(p->opaque, key, p->key_length, value, p->value_length);
        p->key_length = p->value_length = 0;
        break;
    }
    default: /* continue, version and reason characters */
        break;
    }
}

} // namespace

int http_header_step(int *state, char ch)
{
    const int s = *state >= 0 && *state <= 10 ? *state : 1;
    const unsigned char entry = header_table[s][header_class(ch)];
    *state = entry & 0x0F;
    switch (entry) {
    case 0x80: return HTTP_HEADER_VERSION;
    case 0x81: return HTTP_HEADER_CODE;
    case 0x82: return HTTP_HEADER_REASON;
    case 0x84: return HTTP_HEADER_KEY;
    case 0x87:
    case 0x88: return HTTP_HEADER_VALUE;
    case 0xC4: return HTTP_HEADER_STORE;
    case 0xC0:
    case 0xC1: return HTTP_HEADER_END;
    default: return entry < 0x80 ? HTTP_HEADER_CONTINUE : HTTP_HEADER_END;
    }
}

int http_chunk_step(int *state, int *size, char ch)
{
    const int digit = hex_value(ch);
    const int cls = ch == '\n' ? 1 : ch == '\r' ? 2 : digit >= 0 ? 3 : 0;
    const int s = *state >= 0 && *state <= 4 ? *state : 0;
    const unsigned char entry = s == *state ? chunk_table[s][cls] : 0xC1;
    *state = entry & 0x0F;
    switch (entry) {
    case 0x01:
        *size = digit;
        return 1;
    case 0x81:
        if (*size < 0 || *size > HTTP_MAX_LENGTH / 16) {
            *size = -1;
            return 0;
        }
        *size = *size * 16 + digit;
        if (*size > HTTP_MAX_LENGTH) {
            *size = -1;
            return 0;
        }
        return 1;
    case 0x83:
        return *size == 0 ? 1 : 0;
    case 0xC0:
        return *size != 0 ? 1 : 0;
    case 0xC1:
        *size = -1;
        return 0;
    default:
        return 1;
    }
}

void http_response_init(http_response_parser *p, http_callbacks callbacks, void *opaque)
{
    p->callbacks = callbacks;
    p->opaque = opaque;
    p->scratch = nullptr;
    p->code = 0;
    p->parse_state = 0;
    p->content_length = -1;
    p->state = HTTP_STATE_HEADER;
    p->scratch_size = 0;
    p->key_length = 0;
    p->value_length = 0;
    p->chunked = 0;
    p->code_digits = 0;
}

int http_response_feed(http_response_parser *p, const char *data, int size, int *read)
{
    int at = 0;
    if (size < 0)
        size = 0;
    while (at < size) {
        if (p->state == HTTP_STATE_DONE || p->state == HTTP_STATE_FAILED)
            break;
        switch (p->state) {
        case HTTP_STATE_HEADER:
            header_char(p, data[at]);
            at++;
            break;
        case HTTP_STATE_CHUNK_HEADER:
            if (http_chunk_step(&p->parse_state, &p->content_length, data[at]) == 0) {
                if (p->content_length == -1)
                    p->state = HTTP_STATE_FAILED;
                else if (p->content_length == 0)
                    p->state = HTTP_STATE_DONE;
                else
                    p->state = HTTP_STATE_CHUNK_DATA;
            }
            at++;
            break;
        case HTTP_STATE_CHUNK_DATA:
        case HTTP_STATE_BODY: {
            int n = size - at;
            if (n > p->content_length)
                n = p->content_length;
            if (p->callbacks.body)
                p->callbacks.body(p->opaque, data + at, n);
            at += n;
            p->content_length -= n;
            if (p->content_length == 0) {
                if (p->state == HTTP_STATE_BODY) {
                    p->state = HTTP_STATE_DONE;
                } else {
                    /* The chunk's closing CR LF and the next size line. */
                    p->content_length = 1;
                    p->state = HTTP_STATE_CHUNK_HEADER;
                }
            }
            break;
        }
        case HTTP_STATE_BODY_TO_CLOSE:
            if (p->callbacks.body)
                p->callbacks.body(p->opaque, data + at, size - at);
            at = size;
            break;
        default:
            p->state = HTTP_STATE_FAILED;
            break;
        }
        if (p->state == HTTP_STATE_DONE || p->state == HTTP_STATE_FAILED)
            break;
    }
    if (read)
        *read = at;
    if (p->state == HTTP_STATE_DONE || p->state == HTTP_STATE_FAILED) {
        release_scratch(p);
        return 0;
    }
    return 1;
}

int http_response_failed(http_response_parser *p)
{
    return p->state == HTTP_STATE_FAILED ? 1 : 0;
}

void http_response_free(http_response_parser *p)
{
    release_scratch(p);
}
