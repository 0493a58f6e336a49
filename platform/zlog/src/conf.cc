/*
 * conf.cc - the configuration language of the logging library: [global]
 * keys, named [formats] and [rules] that send a category's records of some
 * levels to standard output, standard error or a file. A file with any
 * error is refused whole, so a half-understood configuration never runs.
 */
#include <map>
#include <string>
#include <utility>

#include "zlog_internal.h"

namespace zlog_impl {

namespace {

struct LevelName {
    const char *name;
    int value;
};
// The table serves both directions, value to name in level_name and name to value in level_value.
// The names must stay in upper case, because level_value folds only its input before comparing.
constexpr LevelName kLevels[] = {
    {"DEBUG", 20}, {"INFO", 40}, {"NOTICE", 60}, {"WARN", 80}, {"ERROR", 100}, {"FATAL", 120},
};

// The result is a view into the argument, so it lives only as long as the caller's text. Input
// that is all blanks gives an empty view.
std::string_view trim(std::string_view s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_name(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_name_char(c))
            return false;
    return true;
}

/* A value written as "text": the text between the outer quotes. */
bool unquote(std::string_view value, std::string_view &out)
{
    // The size test keeps a lone quote from passing as both the opening and the closing one.
    // Quotes between the outer two stay in the text as they are.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return false;
    out = value.substr(1, value.size() - 2);
    return true;
}

bool split_key_value(std::string_view line, std::string_view &key, std::string_view &value)
{
    // Splitting at the first '=' lets the value contain more of them, as a quoted pattern may. An
    // empty value is accepted here and left to the callers; an empty key is not.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return !key.empty();
}

enum class Section { None, Global, Formats, Rules };

// Holds the state that outlasts one line: the current section, the format names seen so far and
// the rules still waiting for their format. Call line() for every logical line in order, then
// finish() once; until then rules that name a format are not resolved.
class Parser {
public:
    explicit Parser(Config &cfg) : cfg_(cfg) {}

    /* One logical line (continuations joined) that starts at line_no. */
    bool line(std::string_view text, int line_no, std::string &err);
    bool finish(std::string &err);

private:
    bool global(std::string_view text, std::string &err);
    bool format(std::string_view text, std::string &err);
    bool rule(std::string_view text, std::string &err);

    // Filled in place, so after a failure it may hold part of the configuration. The caller must
    // keep it alive longer than the parser.
    Config &cfg_;
    Section section_ = Section::None;
    // Maps a format name to its index in cfg_.formats. The transparent comparator allows lookups
    // by string_view without building a string.
    std::map<std::string, size_t, std::less<>> format_index_;
    // Rules may name formats defined further down; names are resolved at the end.
    struct FormatRef {
        // An index into cfg_.rules, not a pointer, because the vector may reallocate as later
        // rules are added.
        size_t rule;
        std::string name;
        int line_no;
    };
    std::vector<FormatRef> format_refs_;
    int line_no_ = 0;
};

bool Parser::line(std::string_view text, int line_no, std::string &err)
{
    line_no_ = line_no;
    text = trim(text);
    if (text.empty() || text.front() == '#')
        return true;
    if (text.front() == '[') {
        // A lone "[" also fails here, since its last character is not ']'. The text therefore has
        // at least two characters when size() - 2 is computed below.
        if (text.back() != ']') {
            err = "unterminated section header";
            return false;
        }
        std::string_view name = trim(text.substr(1, text.size() - 2));
        if (name == "global")
            section_ = Section::Global;
        else if (name == "formats")
            section_ = Section::Formats;
        else if (name == "rules")
            section_ = Section::Rules;
        else {
            err = "unknown section [" + std::string(name) + "]";
            return false;
        }
        return true;
    }
    switch (section_) {
    case Section::Global: return global(text, err);
    case Section::Formats: return format(text, err);
    case Section::Rules: return rule(text, err);
    case Section::None: break;
    }
    err = "text outside any section";
    return false;
}

bool Parser::global(std::string_view text, std::string &err)
{
    std::string_view key, value;
    if (!split_key_value(text, key, value)) {
        err = "expected key = value";
        return false;
    }
    // Writes to slot 0, which parse_config has created before the first line is parsed.
    if (key == "default format") {
        std::string_view pattern;
        if (!unquote(value, pattern)) {
            err = "default format must be a quoted pattern";
            return false;
        }
        return compile_pattern(pattern, cfg_.formats[0], err);
    }
    if (key == "file perms") {
        unsigned perms = 0;
        for (char c : value) {
            if (c < '0' || c > '7') {
                err = "file perms must be octal";
                return false;
            }
            perms = perms * 8 + static_cast<unsigned>(c - '0');
            // Checking after each digit stops the value long before it could overflow. For
            // example, 600 goes 6, 48, 384 and passes, while 1000 reaches 512 and is refused.
            if (perms > 0777) {
                err = "file perms out of range";
                return false;
            }
        }
        // An empty value runs through the loop without an error, so it needs its own test;
        // otherwise it would set the permissions to 0.
        if (value.empty()) {
            err = "file perms must be octal";
            return false;
        }
        cfg_.file_perms = static_cast<mode_t>(perms);
    }
    // Keys about buffers, locks and periods have no meaning here.
    return true;
}

bool Parser::format(std::string_view text, std::string &err)
{
    std::string_view name, value, pattern;
    if (!split_key_value(text, name, value) || !is_name(name)) {
        err = "expected name = \"pattern\"";
        return false;
    }
    if (!unquote(value, pattern)) {
        err = "the pattern of format " + std::string(name) + " must be quoted";
        return false;
    }
    if (format_index_.count(name)) {
        err = "format " + std::string(name) + " defined twice";
        return false;
    }
    Pattern compiled;
    if (!compile_pattern(pattern, compiled, err))
        return false;
    // The size is read before the push_back, so it is the index the new format is about to get.
    // The first named format gets 1, because slot 0 holds the default.
    format_index_.emplace(std::string(name), cfg_.formats.size());
    cfg_.formats.push_back(std::move(compiled));
    return true;
}

bool Parser::rule(std::string_view text, std::string &err)
{
    // The selector ends at the first blank, so it cannot contain spaces itself.
    size_t gap = text.find_first_of(" \t");
    if (gap == std::string_view::npos) {
        err = "rule without an output";
        return false;
    }
    std::string_view selector = text.substr(0, gap);
    std::string_view rest = trim(text.substr(gap));

    Rule r;
    // Category names cannot contain a dot, so the first one is the separator. Any further dot ends
    // up in the level, which is then unknown.
    size_t dot = selector.find('.');
    if (dot == std::string_view::npos) {
        err = "selector must be category.level";
        return false;
    }
    std::string_view cat = selector.substr(0, dot);
    std::string_view lvl = selector.substr(dot + 1);
    if (cat != "*" && !is_name(cat)) {
        err = "bad category \"" + std::string(cat) + "\"";
        return false;
    }
    r.category = cat;
    if (lvl == "*") {
        r.op = LevelOp::Any;
    } else {
        r.op = LevelOp::AtLeast;
        // "app.WARN" gives AtLeast with 80, "app.=WARN" Exactly with 80 and "app.!WARN" Below with
        // 80. A missing level, or a bare '=' or '!', reaches level_value as an empty name and is
        // refused there.
        if (!lvl.empty() && (lvl.front() == '=' || lvl.front() == '!')) {
            r.op = lvl.front() == '=' ? LevelOp::Exactly : LevelOp::Below;
            lvl.remove_prefix(1);
        }
        r.level = level_value(lvl);
        if (r.level < 0) {
            err = "unknown level \"" + std::string(lvl) + "\"";
            return false;
        }
    }

    if (!rest.empty() && rest.front() == '"') {
        // The path runs to the next quote with no escapes, so it cannot contain a quote. A close
        // of 1 means the path is empty.
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos || close == 1) {
            err = "bad file path";
            return false;
        }
        r.output = Output::File;
        r.path = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
    } else if (!rest.empty() && rest.front() == '>') {
        // Stopping at ';' as well as at blanks lets ">stdout;name" work without a space.
        size_t end = rest.find_first_of(" \t;");
        std::string_view target = rest.substr(0, end);
        if (target == ">stdout")
            r.output = Output::Stdout;
        else if (target == ">stderr")
            r.output = Output::Stderr;
        else {
            err = "unsupported output \"" + std::string(target) + "\"";
            return false;
        }
        // substr(npos) would throw out_of_range, so a target that reaches the end of the line
        // needs its own case.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else {
        err = "unsupported output \"" + std::string(rest) + "\"";
        return false;
    }

    rest = trim(rest);
    if (!rest.empty()) {
        if (rest.front() != ';') {
            err = "unexpected \"" + std::string(rest) + "\" after the output";
            return false;
        }
        std::string_view fname = trim(rest.substr(1));
        // A ';' with nothing after it is accepted and leaves the rule's format as it was.
        if (!fname.empty()) {
            if (!is_name(fname)) {
                err = "bad format name \"" + std::string(fname) + "\"";
                return false;
            }
            // The rule is pushed just below, so the current size is its index. The line number is
            // saved because finish() runs after the last line has been read.
            format_refs_.push_back({cfg_.rules.size(), std::string(fname), line_no_});
        }
    }
    cfg_.rules.push_back(std::move(r));
    return true;
}

bool Parser::finish(std::string &err)
{
    for (const FormatRef &ref : format_refs_) {
        auto it = format_index_.find(ref.name);
        if (it == format_index_.end()) {
            // Adds the line number itself, because parse_config prefixes one only to errors from
            // line().
            err = "line " + std::to_string(ref.line_no) + ": unknown format \"" + ref.name + "\"";
            return false;
        }
        cfg_.rules[ref.rule].format = it->second;
    }
    return true;
}

} // namespace

const char *level_name(int level)
{
    for (const LevelName &l : kLevels)
        if (l.value == level)
            return l.name;
    return "UNKNOWN";
}

int level_value(std::string_view name)
{
    for (const LevelName &l : kLevels) {
        std::string_view n = l.name;
        // Lengths must match, so "WARNING" is not taken for WARN, and name[i] below stays in
        // range.
        if (n.size() != name.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; i++) {
            char c = name[i];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            same = c == n[i];
        }
        if (same)
            return l.value;
    }
    // No level has a negative value, so rule() can test for a failure with < 0.
    return -1;
}

bool parse_config(std::string_view text, Config &out, std::string &err)
{
    // Everything is built in a local object and moved to out only at the end, so a failed parse
    // leaves the caller's configuration unchanged.
    Config cfg;
    cfg.formats.emplace_back();
    if (!compile_pattern(kDefaultFormat, cfg.formats[0], err))
        return false;
    Parser parser(cfg);
    std::string logical; // a line ending in '\' continues on the next one
    size_t pos = 0;
    int line_no = 0;
    int first_line = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string_view raw = text.substr(pos, nl - pos);
        pos = nl + 1;
        line_no++;
        if (logical.empty())
            first_line = line_no;
        // Must come before the backslash test, or a continuation in a file with CRLF line ends
        // would not be recognised.
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);
        if (!raw.empty() && raw.back() == '\\') {
            logical += raw.substr(0, raw.size() - 1);
            // A backslash on the last line has nothing to join, so control falls through and the
            // collected text is still parsed. Joining happens before comments are recognised, so a
            // '#' line ending in a backslash takes the next line with it.
            if (pos < text.size())
                continue;
        } else {
            logical += raw;
        }
        bool ok = parser.line(logical, first_line, err);
        logical.clear();
        if (!ok) {
            err = "line " + std::to_string(first_line) + ": " + err;
            return false;
        }
    }
    if (!parser.finish(err))
        return false;
    out = std::move(cfg);
    return true;
}

} // namespace zlog_impl
