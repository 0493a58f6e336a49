/*
 * http_range.h - whether an HTTP server serves a resource from an offset,
 * asked of the server itself (a ranged request of the engine's own).
 */
#ifndef TQ58_HTTP_RANGE_H
#define TQ58_HTTP_RANGE_H

/* The status code the server answers a GET of url with "Range: bytes=1-",
 * after at most 3 redirects to http:// addresses (a further redirect's own
 * status), all within timeout_ms, name lookups included; or -1 (not an
 * http:// URL, no connection, no whole head of a reply in time). The body
 * is never read. */
int http_range_status(const char *url, int timeout_ms);

/* True only when that answer is 206 Partial Content. */
bool http_can_read_from_offset(const char *url, int timeout_ms);

#endif
