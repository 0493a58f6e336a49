/*
 * set_local_time.cc - the network clock: the time zone from a lookup
 * service copied from the zoneinfo folder, the date from a time API, and
 * the interval checks.
 *
 * Owns the clock thread's running flag and handle. Every request is curl
 * with an argument vector and --max-time; nothing the services answer
 * reaches a shell, and an answer that does not have the expected form is
 * not used.
 */
#include "set_local_time.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "box.h"
#include "net_util.h"
#include "util.h"

namespace {

// Set to 1 by start_local_time_thread before it creates a thread, and cleared by the thread as its
// last act, so a clear flag means that a join is at most a very short wait.
std::atomic<int> g_local_time_running{0};
// Guards the handle g_local_time_thread; without it two callers could join it or assign to it at
// the same time.
std::mutex g_thread_lock;
/* Lives as long as the process: a run may still be joinable at its exit. */
std::thread &g_local_time_thread = *new std::thread;

// Eight hours ahead of UTC this is 2024-12-12 00:00:00, the date set_default_time prints.
const time_t k_default_time = 1733932800; // 2024-12-11 16:00:00 UTC

/* The answer of a GET of http://host/path by curl (an HTTP error status
 * fails it): its wait status, or -1. */
int web_get(const char *host, const std::string &path, std::string *answer)
{
    return run_argv_output({"curl", "-s", "-f", "--max-time", std::to_string(NET_TIME_MAX_SECONDS),
                            std::string("http://") + host + path},
                           answer, 64 * 1024);
}

/* The last non-empty line of a text, line end kept, at most max_len
 * characters. */
std::string last_line(const std::string &text, size_t max_len)
{
    // Line ends are skipped from the back first, so blank lines at the end do not count.
    // "one\ntwo\n" has size 8: end becomes 7, the line feed before it is at 3, start is 4 and
    // "two\n" is returned.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        end--;
    if (end == 0)
        return "";
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    // At most one character of the line end is kept: "b\r\n" comes back as "b\r". Callers that
    // need the bare text pass it through chomp.
    std::string line = text.substr(start, std::min(text.size(), end + 1) - start);
    return line.substr(0, max_len);
}

std::string chomp(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Copies into a temporary file beside the target and renames it at the end, so a reader of the
// target finds either the old content or the whole new one. If the target is a symbolic link,
// rename replaces the link and not the file it points to.
bool copy_file(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // The temporary file has to be in the target's directory because rename cannot cross file
    // systems.
    std::string tmp = to + ".XXXXXX";
    int out = mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return false;
    }
    // mkostemp creates the file for its owner alone; other users must be able to read the result
    // too.
    fchmod(out, 0644);
    bool ok = true;
    char buf[8192];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        // A short write counts as a failure, so a full disk leaves the old target in place.
        if (write(out, buf, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    close(in);
    // close comes first in the expression so that it also runs after an error. Its own failure
    // counts, since some file systems report a failed write only here.
    ok = close(out) == 0 && ok;
    if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

// Accepts letters, digits and "/_-+" in non-empty parts, such as Asia/Shanghai. A leading slash is
// refused at once; "Asia/" fails in the part loop, where the text after the slash has length 0.
int is_zone_name(const char *name)
{
    if (!name || !*name || name[0] == '/')
        return 0;
    for (const char *p = name; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("/_-+", *p))
            return 0;
    // every part non-empty and none made of dots only ("." and ".." are
    // already refused by the characters above, "x//y" is refused here)
    const char *part = name;
    for (;;) {
        const char *slash = strchr(part, '/');
        size_t len = slash ? static_cast<size_t>(slash - part) : strlen(part);
        if (len == 0)
            return 0;
        if (!slash)
            break;
        part = slash + 1;
    }
    return 1;
}

// Checks the name as text first, then the file it leads to, and copies last; a refusal leaves the
// installed zone as it was.
int install_timezone(const char *name)
{
    if (!is_zone_name(name)) {
        log_error("time zone %s refused\n", name ? name : "");
        return -1;
    }
    char dir_real[PATH_MAX];
    char file_real[PATH_MAX];
    const std::string dir = box_path(ZONEINFO_DIR);
    const std::string file = dir + "/" + name;
    // Both paths are resolved, since the folder itself may be reached through a link; comparing an
    // unresolved folder with a resolved file would then fail for valid zones.
    if (!realpath(dir.c_str(), dir_real) || !realpath(file.c_str(), file_real)) {
        log_error("time zone %s not found\n", name);
        return -1;
    }
    const size_t dir_len = strlen(dir_real);
    struct stat st;
    // The character after the common prefix must be a slash: with the folder /a/zone, a file
    // /a/zone2/x shares the prefix but is outside. The stat test then refuses folders such as a
    // bare continent name.
    if (strncmp(file_real, dir_real, dir_len) != 0 || file_real[dir_len] != '/' ||
        stat(file_real, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_error("time zone %s is no zone file\n", name);
        return -1;
    }
    if (!copy_file(file_real, box_path(LOCALTIME_FILE))) {
        log_error("copy of time zone %s failed: %s\n", name, strerror(errno));
        return -1;
    }
    return 0;
}

// An empty answer is asked for again at once, up to TIMEZONE_ATTEMPTS times, while a -1 from
// web_get ends the attempts. The wait status of curl is not looked at here: an HTTP error gives no
// text and so counts as an empty answer.
int set_timezone(void)
{
    std::string name;
    for (int attempt = 1; attempt <= TIMEZONE_ATTEMPTS; attempt++) {
        std::string answer;
        if (web_get(NET_TIME_LOOKUP_HOST, "/timezone", &answer) == -1) {
            log_error("popen failed: %s\n", strerror(errno));
            return -1;
        }
        name = last_line(answer, 127);
        if (!name.empty())
            break;
        if (attempt < TIMEZONE_ATTEMPTS) {
            log_warn("get timezone failed, retry count: %d\n", attempt);
        } else {
            log_error("retry 5 times, get timezone failed\n");
            return -1;
        }
    }
    log_info("get timezone: %s\n", name.c_str());
    return install_timezone(chomp(name).c_str());
}

// dest may be null, else it must hold PUBLIC_IP_LEN bytes. It is written even when the line is
// empty and -1 is returned. The text is not checked to be an address; get_web_time does that.
int get_public_ip(char *dest)
{
    std::string answer;
    if (web_get(NET_TIME_LOOKUP_HOST, "/ip", &answer) == -1)
        return -1;
    std::string line = chomp(last_line(answer, 511)).substr(0, PUBLIC_IP_LEN - 1);
    if (dest) {
        memcpy(dest, line.c_str(), line.size() + 1);
    }
    return line.empty() ? -1 : 0;
}

int parse_datetime_json(const char *json, char *dest, size_t size)
{
    if (!json || !dest || size == 0)
        return -1;
    cJSON *root = cJSON_Parse(json);
    if (!root)
        return -1;
    cJSON *item = cJSON_GetObjectItem(root, "datetime");
    int ret = -1;
    if (item && cJSON_IsString(item) && item->valuestring) {
        // The string belongs to the cJSON tree, so it is copied before cJSON_Delete; a text longer
        // than size - 1 is cut.
        snprintf(dest, size, "%s", item->valuestring);
        ret = 0;
    }
    cJSON_Delete(root);
    return ret;
}

int parse_datetime(net_time_t *time, const char *text)
{
    if (!time || !text)
        return 0;
    // Starting from the present values keeps every field that sscanf does not reach: "2025-03"
    // changes year and month and leaves the other four alone. The result is 0 in that case too.
    int v[6] = {time->year, time->month, time->day, time->hour, time->min, time->sec};
    sscanf(text, "%d-%d-%dT%d:%d:%d.", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    time->year = v[0];
    time->month = v[1];
    time->day = v[2];
    time->hour = v[3];
    time->min = v[4];
    time->sec = v[5];
    return 0;
}

// Each field is checked by itself, with 31 days allowed in every month. Second 60 is accepted for
// a leap second.
int net_time_valid(const net_time_t *t)
{
    return t && t->year >= 1970 && t->year <= 2105 && t->month >= 1 && t->month <= 12 &&
           t->day >= 1 && t->day <= 31 && t->hour >= 0 && t->hour <= 23 && t->min >= 0 &&
           t->min <= 59 && t->sec >= 0 && t->sec <= 60;
}

int get_web_time(net_time_t *time, const char *ip)
{
    struct in_addr addr;
    // The address becomes part of the request path, so it must be a plain IPv4 address before
    // anything is sent.
    if (!time || !ip || inet_pton(AF_INET, ip, &addr) != 1) {
        log_error("get_web_time: no IPv4 address\n");
        return -1;
    }
    std::string answer;
    int status = web_get(NET_TIME_API_HOST, std::string("/api/ip/") + ip, &answer);
    std::string line = chomp(last_line(answer, 511));
    if (status == -1 || !run_argv_ok(status) || line.empty())
        return -1;
    char datetime[128] = {0};
    if (parse_datetime_json(line.c_str(), datetime, sizeof datetime) != 0)
        return -1;
    // all six fields or nothing: a half-read answer sets no clock
    net_time_t t{};
    // "2024-12-11T16:00:00.5+08:00" gives six fields; the fraction and the offset behind them are
    // left unread. The caller's time is written only after both checks.
    if (sscanf(datetime, "%d-%d-%dT%d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.min, &t.sec) != 6 ||
        !net_time_valid(&t)) {
        log_error("get_web_time: unreadable datetime\n");
        return -1;
    }
    *time = t;
    return 0;
}

int set_system_time(const net_time_t *time)
{
    if (!net_time_valid(time))
        return -1;
    char text[64];
    // After net_time_valid the text is 19 characters long, as in "2024-12-11 16:00:00". It names
    // no zone, so date reads it in the zone in force.
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time->year, time->month, time->day,
             time->hour, time->min, time->sec);
    run_argv({"date", "-s", text});
    return 0;
}

int sync_time_from_web(void)
{
    net_time_t t{};
    char ip[PUBLIC_IP_LEN] = {0};
    // The order matters: get_web_time needs the address that get_public_ip stores in ip.
    if (get_public_ip(ip) != 0 || get_web_time(&t, ip) != 0)
        return -1;
    return set_system_time(&t);
}

void local_time_thread(void)
{
    prctl(PR_SET_NAME, "local_time_thread");
    printf("%s %d:here!\n", "local_time_thread", __LINE__);
    // Up to three DNS checks with 200 ms after each failed one. The first good check leads to one
    // sync, which is not repeated if it fails.
    for (int i = 0; i < 3; i++) {
        if (check_dns() == 1) {
            sync_time_from_web();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printf("%s %d:here!\n", "local_time_thread", __LINE__);
    // Must stay last: once the flag is clear, start_local_time_thread may join this thread.
    g_local_time_running.store(0);
}

int start_local_time_thread(void)
{
    std::lock_guard<std::mutex> lock(g_thread_lock);
    int expected = 0;
    // Test and claim are one step; while a run is active, a further call starts nothing and still
    // returns 0.
    if (!g_local_time_running.compare_exchange_strong(expected, 1))
        return 0;
    // Assigning to a std::thread that is still joinable ends the process, so the finished run has
    // to be joined first.
    if (g_local_time_thread.joinable())
        g_local_time_thread.join(); // the last run has ended: its flag was clear
    try {
        g_local_time_thread = std::thread(local_time_thread);
    } catch (const std::system_error &) {
        // No thread exists to clear the flag, and left at 1 it would block every later start.
        g_local_time_running.store(0);
    }
    return 0;
}

int local_time_running(void)
{
    return g_local_time_running.load();
}

// The result points to storage owned by localtime, which a later call may overwrite: copy what is
// needed and do not free it.
struct tm *get_local_tm(void)
{
    time_t now = time(nullptr);
    return localtime(&now);
}

namespace {

// Null means the system's gettimeofday; atomic because the clock may be replaced while another
// thread checks an interval.
std::atomic<interval_clock_fn> g_interval_clock{nullptr};

void interval_now(struct timeval *now)
{
    if (interval_clock_fn clock = g_interval_clock.load())
        clock(now);
    else
        gettimeofday(now, nullptr);
}

} // namespace

void set_interval_clock(interval_clock_fn clock)
{
    g_interval_clock.store(clock);
}

int check_interval_usec(struct timeval *stamp, int usec)
{
    struct timeval now {};
    interval_now(&now);
    if (!stamp)
        return 1;
    if (now.tv_sec == stamp->tv_sec && labs(static_cast<long>(now.tv_usec - stamp->tv_usec)) < usec)
        return 0;
    *stamp = now;
    return 1;
}

// The stamp moves only when 1 is returned, so refused calls do not prolong the wait. With seconds
// 5 and a stamp of 100, a call at 105 gives 0 and one at 106 gives 1 and sets the stamp to 106.
int check_interval_sec(struct timeval *stamp, int seconds)
{
    struct timeval now {};
    interval_now(&now);
    if (!stamp)
        return 1;
    long diff = static_cast<long>(now.tv_sec) - static_cast<long>(stamp->tv_sec);
    // A clock set back by more than the interval also counts as elapsed; otherwise the caller
    // would wait until the clock had caught up.
    if (diff < 0)
        diff = -diff;
    if (diff <= seconds)
        return 0;
    *stamp = now;
    return 1;
}

void set_default_time(void)
{
    if (!box_root().empty()) {
        // a simulated box never sets the machine's clock
        run_argv({"date", "-s", "@" + std::to_string(static_cast<long long>(k_default_time))});
        printf("系统时间已设置为 2024年12月12日 00:00:00\n");
        return;
    }
    struct timeval tv = {k_default_time, 0};
    if (settimeofday(&tv, nullptr) != 0) {
        printf("settimeofday failed: %s\n", strerror(errno));
        return;
    }
    printf("系统时间已设置为 2024年12月12日 00:00:00\n");
}
