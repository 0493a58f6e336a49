/*
 * http.h - a small incremental reader of HTTP/1.1 responses for the
 * remote-control client: fed the received bytes in pieces of any size, it
 * reports the status code, each header and the body through callbacks, and
 * reads Content-Length bodies, chunked bodies and bodies that end with the
 * connection. Two table-driven machines do the character work: one for the
 * status line and the headers, one for the chunk-size lines.
 *
 * Everything a sender writes is untrusted: the status code is exactly three
 * digits, Content-Length is decimal digits and, like each chunk size, at
 * most HTTP_MAX_LENGTH; a header's key and value together are at most
 * HTTP_MAX_HEADER bytes. Anything else fails the response.
 */
#ifndef TQ58_AIRPLAY_HTTP_H
#define TQ58_AIRPLAY_HTTP_H

#define HTTP_MAX_LENGTH (1024 * 1024)
#define HTTP_MAX_HEADER (8 * 1024)

struct http_callbacks {
    /* Grows the header scratch space to size bytes, or releases it (size 0). */
    void *(*realloc_scratch)(void *opaque, void *ptr, int size);
    /* A run of body bytes, straight from the fed data. */
    void (*body)(void *opaque, const char *data, int size);
    /* A complete header: the key in lower case; neither text is terminated. */
    void (*header)(void *opaque, const char *key, int nkey, const char *value, int nvalue);
    /* The status code, once, when the header block ends (or fails). */
    void (*code)(void *opaque, int code);
};

enum http_state {
    HTTP_STATE_HEADER = 0,
    HTTP_STATE_CHUNK_HEADER = 1,
    HTTP_STATE_CHUNK_DATA = 2,
    HTTP_STATE_BODY = 3,          /* a body of Content-Length bytes */
    HTTP_STATE_BODY_TO_CLOSE = 4, /* ends when the connection does */
    HTTP_STATE_DONE = 5,
    HTTP_STATE_FAILED = 6,
};

struct http_response_parser {
    http_callbacks callbacks;
    void *opaque;
    char *scratch;       /* the key, then the value, of the header being read */
    int code;
    int parse_state;     /* of the header or the chunk machine */
    int content_length;  /* -1 while none is known */
    int state;           /* http_state */
    int scratch_size;
    int key_length;
    int value_length;
    int chunked;
    int code_digits;     /* digits of the status code read so far */
};

void http_response_init(http_response_parser *p, http_callbacks callbacks, void *opaque);
/* Consumes bytes: 1 when all size bytes were taken and more are wanted, 0
 * when the response is complete or has failed; *read gets the bytes taken. */
int http_response_feed(http_response_parser *p, const char *data, int size, int *read);
int http_response_failed(http_response_parser *p);
/* Hands the scratch space back through realloc_scratch. */
void http_response_free(http_response_parser *p);

/* What http_header_step reports for a character. */
enum http_header_status {
    HTTP_HEADER_END = 0,       /* the header block ended (parse state 1: failed) */
    HTTP_HEADER_CONTINUE = 1,
    HTTP_HEADER_VERSION = 2,
    HTTP_HEADER_CODE = 3,
    HTTP_HEADER_REASON = 4,
    HTTP_HEADER_KEY = 5,
    HTTP_HEADER_VALUE = 6,
    HTTP_HEADER_STORE = 7,     /* a header is complete */
};
int http_header_step(int *state, char ch);
/* One character of a chunk-size line or of a chunk's closing CR LF: 1 to
 * go on, 0 when the line is complete (*size the chunk's size) or failed
 * (*size -1). A size above HTTP_MAX_LENGTH fails. */
int http_chunk_step(int *state, int *size, char ch);

#endif
