/*
 * zlog.cc - the C interface of the logging library and the state behind it:
 * the loaded configuration, the categories handed out, and the writing of
 * records. Records of all threads go out under one mutex, each with a single
 * write(), so lines never interleave (files are opened for appending, so the
 * two daemons sharing a log file do not interleave either).
 */
#include "zlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zlog_internal.h"

using namespace zlog_impl;

/* A category keeps the rules of the loaded configuration that name it. */
struct zlog_category_s {
    std::string name;
    std::vector<const Rule *> rules;
};

namespace {

struct State {
    std::shared_mutex mu; // guards everything below; writers load and release
    bool loaded = false;
    std::unique_ptr<Config> config;
    // Categories live as long as the process: a thread still logging while
    // another calls zlog_fini then finds an empty category, not freed memory.
    std::map<std::string, std::unique_ptr<zlog_category_s>, std::less<>> categories;

    std::mutex write_mu; // one record at a time on every output

    void bind(zlog_category_s &cat) const
    {
        cat.rules.clear();
        if (!config)
            return;
        for (const Rule &r : config->rules)
            if (r.matches(cat.name))
                cat.rules.push_back(&r);
    }
    void bind_all()
    {
        for (auto &[name, cat] : categories)
            bind(*cat);
    }
};

/* Never destroyed, for the same reason as the categories: threads may log
 * while static destructors run at exit. */
State &state()
{
    static State *s = new State;
    return *s;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool read_file(const char *path, std::string &out)
{
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

/* Reads and parses a configuration; on failure says why on standard error,
 * the only place left to say it. */
std::unique_ptr<Config> load(const char *path)
{
    std::string text, err;
    if (!read_file(path, text)) {
        std::fprintf(stderr, "zlog: cannot read %s\n", path);
        return nullptr;
    }
    auto cfg = std::make_unique<Config>();
    if (!parse_config(text, *cfg, err)) {
        std::fprintf(stderr, "zlog: %s: %s\n", path, err.c_str());
        return nullptr;
    }
    return cfg;
}

void write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void write_record(const Rule &rule, mode_t perms, const std::string &data)
{
    switch (rule.output) {
    case Output::Stdout: write_all(STDOUT_FILENO, data); break;
    case Output::Stderr: write_all(STDERR_FILENO, data); break;
    case Output::File: {
        // Opened for each record: a rotated or deleted file is simply made
        // again, and a file that cannot be opened costs only this record.
        Fd fd(open(rule.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, perms));
        if (fd.get() >= 0)
            write_all(fd.get(), data);
        break;
    }
    }
}

bool any_rule_matches(const zlog_category_s &cat, int level)
{
    for (const Rule *r : cat.rules)
        if (r->matches(level))
            return true;
    return false;
}

void format_message(std::string &out, const char *fmt, va_list ap)
{
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
}

} // namespace

extern "C" {

int zlog_init(const char *confpath)
{
    if (!confpath)
        return -1;
    State &s = state();
    std::unique_lock lock(s.mu);
    if (s.loaded)
        return -1;
    std::unique_ptr<Config> cfg = load(confpath);
    if (!cfg)
        return -1;
    s.config = std::move(cfg);
    s.loaded = true;
    s.bind_all();
    return 0;
}

void zlog_fini(void)
{
    State &s = state();
    std::unique_lock lock(s.mu);
    s.loaded = false;
    s.config.reset();
    s.bind_all();
}

zlog_category_t *zlog_get_category(const char *cname)
{
    if (!cname)
        return nullptr;
    State &s = state();
    {
        std::shared_lock lock(s.mu);
        if (!s.loaded)
            return nullptr;
        auto it = s.categories.find(std::string_view(cname));
        if (it != s.categories.end())
            return it->second.get();
    }
    std::unique_lock lock(s.mu);
    if (!s.loaded)
        return nullptr;
    auto &slot = s.categories[cname];
    if (!slot) {
        slot = std::make_unique<zlog_category_s>();
        slot->name = cname;
        s.bind(*slot);
    }
    return slot.get();
}

void zlog(zlog_category_t *category, const char *file, size_t filelen, const char *func,
          size_t funclen, long line, int level, const char *format, ...)
{
    if (!category || !format)
        return;
    State &s = state();
    std::shared_lock lock(s.mu);
    if (!s.config || !any_rule_matches(*category, level))
        return;

    std::string message;
    va_list ap;
    va_start(ap, format);
    format_message(message, format, ap);
    va_end(ap);

    Record rec;
    rec.category = category->name;
    rec.file = file ? std::string_view(file, filelen) : std::string_view{};
    rec.func = func ? std::string_view(func, funclen) : std::string_view{};
    rec.message = message;
    rec.line = line;
    rec.level = level;
    clock_gettime(CLOCK_REALTIME, &rec.now);
    localtime_r(&rec.now.tv_sec, &rec.local);

    // Rules sharing a format share its rendering.
    std::vector<std::pair<const Rule *, const std::string *>> out;
    std::map<size_t, std::string> rendered;
    for (const Rule *r : category->rules) {
        if (!r->matches(level))
            continue;
        auto [it, fresh] = rendered.try_emplace(r->format);
        if (fresh)
            render(s.config->formats[r->format], rec, it->second);
        out.emplace_back(r, &it->second);
    }

    std::lock_guard write_lock(s.write_mu);
    for (const auto &[rule, text] : out)
        write_record(*rule, s.config->file_perms, *text);
}

} // extern "C"
