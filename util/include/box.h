/*
 * box.h - where the box's files are and how text goes into a shell command.
 *
 * On the box every absolute path is used as it is. On a host (tests, the
 * simulated box) the environment variable TQ58_ROOT names a folder that
 * stands for "/": box_path("/usr/data/zuvo") then gives
 * "$TQ58_ROOT/usr/data/zuvo".
 *
 * Inside the system every path is the box's own ("/tmp/udisk0/Album/01.flac"):
 * what is stored, compared, sent or received. Only a call into the operating
 * system (open, stat, opendir, a command's file argument) takes
 * box_path() of it, and a path the operating system gives back (a directory
 * walk, a mount table line, realpath) goes through box_path_from_host()
 * before it is kept, compared or sent. What the phone sees therefore never
 * depends on where the box root lies.
 */
#ifndef TQ58_BOX_H
#define TQ58_BOX_H

#include <string>
#include <string_view>

/* The box root, read once from TQ58_ROOT ("" on the box). */
const std::string &box_root();
/* Forgets the root read so that the next call reads TQ58_ROOT again (tests). */
void box_root_reload();
/* An absolute path of the box under the root (the host's path of it). */
std::string box_path(std::string_view abs_path);
/* The box path of a host path that lies under the root ("/" for the root
 * itself); "" for a path outside it or a relative one. The root is also
 * recognised in its resolved form (realpath), so a resolved path maps back
 * when the root holds a link. On the box the path is returned as it is. */
std::string box_path_from_host(std::string_view host_path);

/* The text quoted as one word for sh: 'it'\''s'. */
std::string shell_quote(std::string_view text);

#endif
