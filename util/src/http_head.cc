/*
 * http_head.cc - reading the header lines of a message head (see
 * http_head.h).
 */
#include "http_head.h"

#include <strings.h>

#include <cstring>

// The test for name at offset line: ASCII case is ignored and the colon must follow at once, so
// "Host :" does not match. The size checks come first because head[line + n] may lie past the end.
bool http_header_named(const std::string &head, size_t line, const char *name)
{
    const size_t n = std::strlen(name);
    return line < head.size() && head.size() - line > n && head[line + n] == ':' &&
           strncasecmp(head.c_str() + line, name, n) == 0;
}

size_t http_header_find(const std::string &head, const char *name, std::string *value, size_t *line_len)
{
    const size_t n = std::strlen(name);
    // The search starts behind the first line end, so the start line is never matched, and it
    // gives up at the first empty line or unfinished line.
    for (size_t at = head.find('\n'); at != std::string::npos;) {
        const size_t line = at + 1;
        const size_t eol = head.find('\n', line);
        if (eol == std::string::npos)
            return std::string::npos;
        const size_t end = eol > line && head[eol - 1] == '\r' ? eol - 1 : eol;
        if (end == line)
            return std::string::npos;
        if (end - line > n && http_header_named(head, line, name)) {
            size_t from = line + n + 1, to = end;
            while (from < to && (head[from] == ' ' || head[from] == '\t'))
                from++;
            while (to > from && (head[to - 1] == ' ' || head[to - 1] == '\t'))
                to--;
            if (value)
                *value = head.substr(from, to - from);
            // The count includes the line end, so line and *line_len together cover the whole
            // line.
            if (line_len)
                *line_len = eol + 1 - line;
            return line;
        }
        at = eol;
    }
    return std::string::npos;
}
