/*
 * ota_update.cc - the update client's server side: the identity in
 * /etc/ota_info, the patch list, the release notes and the Bluetooth
 * firmware's version, each downloaded by wget under the client's own
 * watch (see ota_update.h).
 */
#include "ota_update.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "box.h"
#include "util.h"

namespace {

using namespace std::chrono_literals;

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct json_deleter {
    void operator()(cJSON *j) const { cJSON_Delete(j); }
};

/* Tests of a download's end, 0.5 s apart: the patch list and the Bluetooth
 * version, and the release notes. */
constexpr int k_list_tests = 21;
constexpr int k_records_tests = 11;
constexpr auto k_test_gap = 500ms;
/* How often the end of a download is looked at within that bound. */
constexpr auto k_poll = 20ms;
/* Only the first characters of a line of /etc/ota_info count. */
constexpr size_t k_info_line_len = 127;
/* /etc/ota_info is a few lines; more than this is not read. */
constexpr size_t k_info_max_bytes = 64 * 1024;
/* The downloaded files are small texts (a list of a few lines, a number,
 * release notes): a longer one is refused whole and nothing of it is
 * written. */
constexpr size_t k_list_max_bytes = 64 * 1024;
constexpr size_t k_records_max_bytes = 256 * 1024;

/* A download that one operation may stop when it starts again: the running
 * wget's process group while it is neither ended nor collected. */
struct download_slot {
    std::mutex lock;
    pid_t pid = -1; /* under lock */
};

download_slot g_bt_slot;

std::mutex g_bt_host_lock;
std::string g_bt_host = TQ58_BT_FW_HOST; /* under g_bt_host_lock */

/* Ends the slot's download, if one runs; its owner collects it. */
void stop_slot_download(download_slot &slot)
{
    std::lock_guard<std::mutex> lock(slot.lock);
    if (slot.pid > 0) {
        log_info("stop the earlier download %d\n", static_cast<int>(slot.pid));
        kill(-slot.pid, SIGKILL);
    }
}

/* true once the process has ended (it is not collected yet). */
bool has_ended(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

/* Writes text into the box file target through a temporary name beside
 * it: true once it is in place. */
bool put_in_place(const std::string &text, const char *target)
{
    const std::string host = box_path(target);
    std::string tmp = host + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        log_error("cannot make a file beside %s: %s\n", target, strerror(errno));
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size();
    if (close(fd) != 0 || !written || rename(tmp.c_str(), host.c_str()) != 0) {
        log_error("cannot put %s in place: %s\n", target, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

/* Downloads url into the box file target (see ota_update.h): true when wget
 * ended with 0 within `tests` tests, having sent at most max_bytes, and the
 * file is in place. wget writes into a pipe, so that what a server sends
 * reaches the flash only once it is whole and within its bound. */
bool download(const std::string &url, const char *target, int tests, download_slot *slot, size_t max_bytes)
{
    std::error_code ec;
    std::filesystem::remove_all(box_path(target), ec);
    int from = -1;
    pid_t pid = run_argv_spawn_piped({"wget", "-q", "-O", "-", url}, &from);
    if (pid < 0) {
        log_error("wget cannot be started: %s\n", strerror(errno));
        return false;
    }
    if (slot) {
        std::lock_guard<std::mutex> lock(slot->lock);
        slot->pid = pid;
    }
    const auto deadline = std::chrono::steady_clock::now() + k_test_gap * (tests > 1 ? tests - 1 : 0);
    std::string text;
    bool at_end = false, too_long = false, ended = false;
    char buf[4096];
    while (!too_long && !ended) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        if (at_end) {
            // the output is whole: its writer ends in a moment
            ended = has_ended(pid);
            if (!ended)
                std::this_thread::sleep_for(k_poll);
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p = {from, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            at_end = true;
            continue;
        }
        if (text.size() + static_cast<size_t>(n) > max_bytes)
            too_long = true;
        else
            text.append(buf, static_cast<size_t>(n));
    }
    close(from);
    if (too_long)
        log_error("the download of %s is longer than %zu bytes: refused\n", target, max_bytes);
    else if (!ended)
        log_error("the download of %s did not end in time: stopped\n", target);
    // wget, or whatever it left in its group, ends before it is collected:
    // until then its id cannot name another group
    kill(-pid, SIGKILL);
    if (slot) {
        std::lock_guard<std::mutex> lock(slot->lock);
        slot->pid = -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || too_long)
        return false;
    if (!run_argv_ok(status)) {
        log_error("wget of %s ended with status %d\n", target, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    return put_in_place(text, target);
}

bool integral_member(const cJSON *obj, const char *name, int *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    if (!std::isfinite(v) || v != std::floor(v) || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

/* ---- readers ---------------------------------------------------------------- */

int ota_valid_http_url(const char *text, size_t max_len)
{
    if (!text)
        return 0;
    size_t len = strnlen(text, max_len + 1);
    if (len > max_len)
        return 0;
    size_t scheme = strncmp(text, "http://", 7) == 0    ? 7
                    : strncmp(text, "https://", 8) == 0 ? 8
                                                        : 0;
    if (scheme == 0 || len <= scheme)
        return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // no blanks or control bytes, and none of the characters a URL
        // never holds unescaped
        if (c <= 0x20 || c >= 0x7f || strchr("\"<>\\^`{|}", c))
            return 0;
    }
    return 1;
}

namespace {

/* parse_ota_info_text, telling whether an ota_site line was refused. */
void parse_info(const char *text, size_t len, int *version, char *site, char *type, bool *site_refused)
{
    if (version)
        *version = 0;
    if (site)
        site[0] = '\0';
    if (type)
        type[0] = '\0';
    size_t pos = 0;
    while (text && pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n')
            end++;
        const std::string raw(text + pos, end - pos);
        // a NUL ends the line as it ends a C string
        std::string full = raw.substr(0, strlen(raw.c_str()));
        const std::string line = full.substr(0, k_info_line_len);
        pos = end + 1;

        if (version && line.find("ota_version") != std::string::npos)
            sscanf(line.c_str(), "ota_version=%d", version);
        if (site && line.find("ota_site") != std::string::npos && raw.rfind("ota_site=", 0) == 0) {
            // the whole rest of the line, so that a longer address, or one
            // with a blank or a zero byte in it, is refused rather than cut
            std::string value = raw.substr(strlen("ota_site="));
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
            if (value.find('\0') == std::string::npos && ota_valid_http_url(value.c_str(), OTA_SITE_LEN - 1)) {
                snprintf(site, OTA_SITE_LEN, "%s", value.c_str());
                if (site_refused)
                    *site_refused = false;
            } else {
                site[0] = '\0';
                if (site_refused)
                    *site_refused = true;
            }
        }
        if (type && line.find("type") != std::string::npos) {
            char buf[OTA_TYPE_LEN] = {0};
            if (sscanf(line.c_str(), "type=%19s", buf) == 1)
                snprintf(type, OTA_TYPE_LEN, "%s", buf);
        }
    }
}

/* Reads /etc/ota_info: 0, or -1 when it cannot be opened. */
int read_ota_info(int *version, char *site, char *type, bool *site_refused)
{
    file_ptr fp(fopen(box_path(OTA_INFO_FILE).c_str(), "re"));
    if (!fp) {
        perror("Unable to open file");
        return -1;
    }
    std::string text(k_info_max_bytes, '\0');
    size_t n = fread(text.data(), 1, text.size(), fp.get());
    text.resize(n);
    int v = 0;
    char s[OTA_SITE_LEN] = {0};
    char t[OTA_TYPE_LEN] = {0};
    parse_info(text.data(), text.size(), &v, s, t, site_refused);
    if (version)
        *version = v;
    if (site)
        snprintf(site, OTA_SITE_LEN, "%s", s);
    if (type)
        snprintf(type, OTA_TYPE_LEN, "%s", t);
    log_info("ota_version: %d\n", v);
    log_info("ota_site: %s\n", s);
    log_info("local_type: %s\n", t);
    return 0;
}

} // namespace

void parse_ota_info_text(const char *text, size_t len, int *version, char *site, char *type)
{
    parse_info(text, len, version, site, type, nullptr);
}

int parse_ota_patch_line(const char *line, ota_server_info_t *entry)
{
    if (!line)
        return OTA_PATCH_SKIP;
    std::string text(line, strcspn(line, "\r\n"));
    if (text.empty() || text.find('[') != std::string::npos)
        return OTA_PATCH_SKIP;
    if (text.find(']') != std::string::npos)
        return OTA_PATCH_END;
    auto trim = [&text] {
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
    };
    trim();
    if (!text.empty() && text.back() == ',') {
        text.pop_back();
        trim();
    }
    const char *end = nullptr;
    std::unique_ptr<cJSON, json_deleter> obj(cJSON_ParseWithOpts(text.c_str(), &end, 1));
    if (!obj || !cJSON_IsObject(obj.get()))
        return OTA_PATCH_SKIP;
    int last = 0, next = 0;
    if (!integral_member(obj.get(), "last_version", &last) ||
        !integral_member(obj.get(), "new_version", &next))
        return OTA_PATCH_SKIP;
    const cJSON *url = cJSON_GetObjectItemCaseSensitive(obj.get(), "patch_url");
    if (!cJSON_IsString(url) || !ota_valid_http_url(url->valuestring, OTA_URL_LEN - 1))
        return OTA_PATCH_SKIP;
    if (entry) {
        entry->cur_version = last;
        entry->new_version = next;
        snprintf(entry->patch_url, sizeof entry->patch_url, "%s", url->valuestring);
    }
    return OTA_PATCH_ENTRY;
}

/* ---- identity ---------------------------------------------------------------- */

int get_local_ota_ver_site(int *version, char *site, char *type)
{
    return read_ota_info(version, site, type, nullptr);
}

/* ---- patch list -------------------------------------------------------------- */

namespace {

/* The identity with a usable site: 0, or -1 after its one log line. */
int read_identity(int &version, char *site, char *type)
{
    bool refused = false;
    if (read_ota_info(&version, site, type, &refused) == 0 && refused) {
        log_error("ota_site refused: not a whole http(s) address of URL characters; no update check\n");
        return -1;
    }
    if (site[0] == '\0') {
        log_error("get_local_ota_ver_site fail\n");
        return -1;
    }
    return 0;
}

} // namespace

int get_ota_server_info_detail(ota_server_info_t *info, int *cur_version)
{
    int version = 0;
    char site[OTA_SITE_LEN] = {0};
    char type[OTA_TYPE_LEN] = {0};
    if (read_identity(version, site, type) != 0)
        return OTA_SERVER_NO_IDENTITY;
    if (cur_version)
        *cur_version = version;
    const char *list = strcmp(type, "beta") == 0   ? "ota_patch_beta.json"
                       : strcmp(type, "user") == 0 ? "ota_patch_user.json"
                                                   : nullptr;
    if (!list) {
        log_error("unknown update channel \"%s\"\n", type);
        return OTA_SERVER_NO_IDENTITY;
    }
    if (!download(std::string(site) + "/" + list, OTA_PATCH_FILE, k_list_tests, nullptr, k_list_max_bytes)) {
        log_error("get ota version file fail\n");
        log_error("get_ota_server_version fail\n");
        return OTA_SERVER_NO_LIST;
    }
    log_info("get ota version file success\n");

    file_ptr fp(fopen(box_path(OTA_PATCH_FILE).c_str(), "re"));
    if (!fp) {
        log_error("Unable to open the downloaded file\n");
        log_error("get_ota_server_version fail\n");
        return OTA_SERVER_NO_LIST;
    }
    char *line = nullptr;
    size_t cap = 0;
    int result = OTA_SERVER_NO_ENTRY;
    while (getline(&line, &cap, fp.get()) >= 0) {
        ota_server_info_t entry;
        int kind = parse_ota_patch_line(line, &entry);
        if (kind == OTA_PATCH_END)
            break;
        if (kind == OTA_PATCH_ENTRY && entry.cur_version == version) {
            if (info)
                *info = entry;
            result = OTA_SERVER_FOUND;
            break;
        }
    }
    free(line);
    if (result != OTA_SERVER_FOUND) {
        log_error("Unable to find the result in the downloaded file\n");
        log_error("get_ota_server_version fail\n");
        return result;
    }
    log_info("ota server: version %d -> %d\n", info ? info->cur_version : version,
             info ? info->new_version : 0);
    return OTA_SERVER_FOUND;
}

int get_ota_server_info(ota_server_info_t *info, int *cur_version)
{
    return get_ota_server_info_detail(info, cur_version) == OTA_SERVER_FOUND ? 0 : -1;
}

/* ---- release notes --------------------------------------------------------- */

int get_ota_ver_records(int language)
{
    int version = 0;
    char site[OTA_SITE_LEN] = {0};
    char type[OTA_TYPE_LEN] = {0};
    if (read_identity(version, site, type) != 0)
        return -1;
    const char *notes = language < 2 ? "VER_DRTAILS/log_CN.txt" : "VER_DRTAILS/log_EN.txt";
    if (download(std::string(site) + "/" + notes, OTA_RECORDS_FILE, k_records_tests, nullptr, k_records_max_bytes))
        log_info("get ota version file success\n");
    else
        log_error("get ota version file fail\n");
    return 0;
}

/* ---- Bluetooth firmware version -------------------------------------------- */

void set_bt_ota_host(const char *base)
{
    std::lock_guard<std::mutex> lock(g_bt_host_lock);
    g_bt_host = base ? base : TQ58_BT_FW_HOST;
}

int get_bt_ota_server_info(int *version, const char *product_name)
{
    char model[20] = {0};
    if (cut_product_name_from_defconfig(model, product_name) != 0) {
        log_error("cut_product_name_from_defconfig fail\n");
        return -1;
    }
    std::string url;
    {
        std::lock_guard<std::mutex> lock(g_bt_host_lock);
        url = g_bt_host + "/" + model + "/version.txt";
    }
    if (!ota_valid_http_url(url.c_str(), OTA_URL_LEN - 1)) {
        log_error("no usable address for the Bluetooth version: %s\n", url.c_str());
        return -1;
    }
    stop_slot_download(g_bt_slot);
    if (!download(url, BT_VERSION_FILE, k_list_tests, &g_bt_slot, k_list_max_bytes)) {
        log_error("get ota version file fail\n");
        return -1;
    }
    log_info("get ota version file success\n");
    file_ptr fp(fopen(box_path(BT_VERSION_FILE).c_str(), "re"));
    if (!fp) {
        log_error("Unable to open the downloaded file\n");
        return -1;
    }
    char line[128] = {0};
    int v = 0;
    if (fgets(line, sizeof line, fp.get()) && line[0] != '\n' && line[0] != '\0')
        v = static_cast<int>(strtol(line, nullptr, 10));
    if (version)
        *version = v;
    return 0;
}
