/*
 * zlog_internal.h - the parts of the logging library shared by its own
 * files: a compiled configuration (formats and rules), the compiled form of a
 * format pattern and the record it is rendered from.
 */
#ifndef TQ58_ZLOG_INTERNAL_H
#define TQ58_ZLOG_INTERNAL_H

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace zlog_impl {

/* ---- patterns ---------------------------------------------------------- */

enum class Conv {
    Literal,    // text as written
    Date,       // %d / %d(strftime format)
    Msec,       // %ms
    Usec,       // %us
    LevelUpper, // %V
    LevelLower, // %v
    File,       // %F
    FileBase,   // %f
    Line,       // %L
    Func,       // %U
    Message,    // %m
    Newline,    // %n
    Pid,        // %p
    ThreadHex,  // %t
    Tid,        // %T
    Category,   // %c
    Hostname,   // %H
};

struct PatternItem {
    Conv conv = Conv::Literal;
    std::string text;       // the literal, or the strftime format of %d
    bool subsecond = false; // %d's format holds %ms or %us of its own
    bool left = false;      // %-5V: pad on the right
    size_t min_width = 0;
    size_t max_width = 0;   // 0: no limit
};

using Pattern = std::vector<PatternItem>;

/* Compiles a pattern; false with a reason in err for an unknown conversion
 * or an unterminated %d(. */
bool compile_pattern(std::string_view src, Pattern &out, std::string &err);

/* Everything a pattern may show of one record. */
struct Record {
    std::string_view category;
    std::string_view file;
    std::string_view func;
    std::string_view message;
    long line = 0;
    int level = 0;
    struct timespec now {};
    struct tm local {};
};

void render(const Pattern &pattern, const Record &rec, std::string &out);

/* ---- levels ------------------------------------------------------------ */

/* The upper-case name of a level; "UNKNOWN" for a value that has none. */
const char *level_name(int level);
/* The value of a level name (any case); -1 when there is none. */
int level_value(std::string_view name);

/* ---- configuration ----------------------------------------------------- */

enum class LevelOp { AtLeast, Exactly, Below, Any };
enum class Output { Stdout, Stderr, File };

struct Rule {
    std::string category; // "*" matches every category
    LevelOp op = LevelOp::Any;
    int level = 0;
    Output output = Output::Stdout;
    std::string path;     // for Output::File, used as written
    size_t format = 0;    // index into Config::formats

    bool matches(std::string_view cname) const { return category == "*" || category == cname; }
    bool matches(int lvl) const
    {
        switch (op) {
        case LevelOp::AtLeast: return lvl >= level;
        case LevelOp::Exactly: return lvl == level;
        case LevelOp::Below: return lvl < level;
        case LevelOp::Any: return true;
        }
        return false;
    }
};

struct Config {
    std::vector<Pattern> formats; // [0] is the default format
    std::vector<Rule> rules;
    mode_t file_perms = 0600;     // log files may hold device details
};

inline constexpr std::string_view kDefaultFormat = "%d(%F %T) %V [%p:%F:%L] %m%n";

/* Parses a whole configuration text; false with "line N: reason" in err. */
bool parse_config(std::string_view text, Config &out, std::string &err);

} // namespace zlog_impl

#endif
