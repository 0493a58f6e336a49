/*
 * box.h - where the box's files are and how text goes into a shell command.
 *
 * On the box every absolute path is used as it is. On a host (tests, the
 * simulated box) the environment variable TQ58_ROOT names a folder that
 * stands for "/": box_path("/usr/data/zuvo") then gives
 * "$TQ58_ROOT/usr/data/zuvo". Paths that come from data (a mount table line,
 * a database row, a phone request) are not passed through it.
 */
#ifndef TQ58_BOX_H
#define TQ58_BOX_H

#include <string>
#include <string_view>

/* The box root, read once from TQ58_ROOT ("" on the box). */
const std::string &box_root();
/* Forgets the root read so that the next call reads TQ58_ROOT again (tests). */
void box_root_reload();
/* An absolute path of the box under the root. */
std::string box_path(std::string_view abs_path);

/* The text quoted as one word for sh: 'it'\''s'. */
std::string shell_quote(std::string_view text);

#endif
