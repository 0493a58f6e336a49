/*
 * http_head.h - the one reader of the header lines of an HTTP, SSDP or
 * GENA message head, for the box's doors (the renderer's front, eventing
 * and discovery) and its clients (the engine's question to a server).
 */
#ifndef TQ58_HTTP_HEAD_H
#define TQ58_HTTP_HEAD_H

#include <cstddef>
#include <string>

/* The header `name` (compared without regard to case) of a message head.
 * Lines end with LF, a CR before it belonging to the line end; the first
 * line (the request or status line) is no header, the head ends at its
 * first empty line, and a line without its end is not read. The offset
 * where the header's line begins, its length with its line end through
 * *line_len and its value without the spaces and tabs around it through
 * *value (either may be null); std::string::npos when the head has no such
 * header. */
size_t http_header_find(const std::string &head, const char *name, std::string *value = nullptr,
                        size_t *line_len = nullptr);

/* Whether the header line that begins at offset `line` of `head` is the
 * header `name` (compared without regard to case): the name, then its
 * colon. For a reader that walks the lines itself, as one that counts a
 * header's lines. */
bool http_header_named(const std::string &head, size_t line, const char *name);

#endif
