/*
 * wifi_control.cc - wlan0 through wpa_cli: the scan table, the saved
 * networks, joining a network, the interface scripts, the default-route test
 * and the wpa_supplicant configuration file.
 *
 * Owns the process's one Wi-Fi table (made by init_wifi, owned by the thread
 * that made it) and the stop flag. Every wpa_cli call goes through the
 * argument-vector runner; the PSK argument is always logged as "<hidden>".
 */
#include "wifi_control.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "box.h"
#include "util.h"
#include "wifi_internal.h"

// Turns wpa_cli's text answers into a table of networks and joins a network by editing
// wpa_supplicant's list. A scan is written to a file as raw text, which get_wifi_list_from_txt
// then parses into the table's scan part; saved_list fills the saved part straight from wpa_cli.
// The table holds names in wpa_cli's escaped form while callers pass raw bytes, so names are
// compared after wifi_unescape_name. init_wifi has to run first: without a table, parsing a scan
// fails and no name counts as scanned. It also clears wifi_stop, which deinit_wifi sets and which
// cuts pauses and scans short.
std::atomic<int> wifi_stop{0};

namespace {

std::mutex g_table_lock; // guards the pointer and its owner, not the entries
wifi_info_t *g_wifi = nullptr;
std::thread::id g_wifi_owner;

// ctrl_interface names the socket directory through which wpa_cli reaches wpa_supplicant. Without
// update_config=1, wpa_supplicant refuses save_config and no joined network would outlast a
// restart.
const char k_conf_lines[] = "ctrl_interface=/var/run/wpa_supplicant\n"
                            "update_config=1\n"
                            "country=GB\n";
/* The two header lines that the reset writes first. */
const long k_conf_header_len = 55;

std::vector<std::string> wpa(std::initializer_list<std::string> rest)
{
    // Naming the interface with -i also keeps wpa_cli from printing a "Selected interface" line
    // first, which would take the place of the header that the list parsers skip. The fixed part
    // takes indexes 0 to 2, so the command itself is at index 3.
    std::vector<std::string> args = {"wpa_cli", "-i", WIFI_IFACE};
    args.insert(args.end(), rest);
    return args;
}

/* Runs wpa_cli and gives its answer; the wait status, or -1. */
int wpa_reply(const std::vector<std::string> &args, std::string *reply, int hide_from = -1)
{
    argv_opts o;
    o.hide_from = hide_from;
    // At most 64 KiB of the answer is asked for. hide_from is the index of the argument to keep
    // out of the log, -1 for none.
    return run_argv_output(args, reply, 64 * 1024, o);
}

/* The last non-empty line of a text. */
std::string last_line(const std::string &text)
{
    // Trailing line ends are cut before the search, or the last newline would be found and the
    // result be empty. For "a\nOK\n" end goes from 5 to 4, the newline at 1 is found, and two
    // characters from 2 on give "OK". A text of nothing but line ends gives "".
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        end--;
    size_t start = text.rfind('\n', end ? end - 1 : 0);
    start = (start == std::string::npos || end == 0) ? 0 : start + 1;
    if (start > end)
        start = end;
    return text.substr(start, end - start);
}

/* True when wpa_cli ran and answered "OK". */
bool wpa_ok(const std::vector<std::string> &args, int hide_from = -1)
{
    std::string reply;
    int status = wpa_reply(args, &reply, hide_from);
    // The answer text decides: a refused command is reported as "FAIL" in the reply, so a status
    // other than -1 alone doesn't show that wpa_supplicant accepted it.
    return status != -1 && last_line(reply) == "OK";
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: a byte such as 0xC3 in a signed char would be negative and index
    // outside digits. Here it gives "c3".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool all_hex(const std::string &s)
{
    // True for an empty string as well, so callers test the length of 64 first.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return isxdigit(c) != 0; });
}

void copy_field(char *dst, size_t size, const std::string &src)
{
    // Cuts src to fit and ends it with a zero. size must be at least 1, as size - 1 would wrap
    // around at 0.
    size_t n = std::min(src.size(), size - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> fields;
    size_t pos = 0;
    // Empty fields are kept so that a field's position keeps its meaning: "a\t\tb" gives "a", ""
    // and "b". A line without tabs gives one field, which is how the parsers recognise lines that
    // are not entries.
    for (;;) {
        size_t tab = line.find('\t', pos);
        fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos)
            break;
        pos = tab + 1;
    }
    return fields;
}

std::vector<std::string> lines_of(const char *text, size_t max_len)
{
    std::vector<std::string> lines;
    const char *p = text ? text : "";
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
        // Only the stored copy is cut to max_len; p still moves past the whole line, so the rest
        // of an overlong line is not taken for a line of its own.
        std::string line(p, std::min(len, max_len));
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        p += len + (nl ? 1 : 0);
    }
    return lines;
}

wifi_info_t *table()
{
    // The lock covers reading the pointer, not using it. What is returned stays valid until the
    // owning thread calls deinit_wifi.
    std::lock_guard<std::mutex> lock(g_table_lock);
    return g_wifi;
}

int run_script(const char *script)
{
    return run_argv({box_path(script)});
}

} // namespace

bool wifi_pause(int ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (wifi_stop.load())
            return false;
        // Steps of at most 20 ms bound how late a stop is noticed. A pause of 0 ms skips the loop
        // and just reports the flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    }
    return !wifi_stop.load();
}

/* ---- the table and the interface ----------------------------------------- */

void init_wifi(void)
{
    log_debug("init_wifi\n");
    std::lock_guard<std::mutex> lock(g_table_lock);
    if (!g_wifi)
        g_wifi = static_cast<wifi_info_t *>(calloc(1, sizeof(wifi_info_t)));
    else
        memset(g_wifi, 0, sizeof *g_wifi);
    g_wifi_owner = std::this_thread::get_id();
    wifi_stop.store(0);
}

void deinit_wifi(void)
{
    log_debug("deinit_wifi\n");
    // Set before the ownership test, so that pauses and scans in other threads end whichever
    // branch is taken.
    wifi_stop.store(1);
    {
        std::lock_guard<std::mutex> lock(g_table_lock);
        // Only the owner frees; a call from another thread leaves the table alone, as the owner
        // may be using it. The block ends the lock before the portal is shut down, so this lock is
        // never held while the portal's own is taken.
        if (g_wifi && g_wifi_owner == std::this_thread::get_id()) {
            free(g_wifi);
            g_wifi = nullptr;
            return;
        }
    }
    // another thread's table: whoever runs the portal on it ends and frees it
    wifi_portal_shutdown();
}

wifi_info_t *get_wifi_info(void)
{
    return table();
}

int open_wifi(void)
{
    log_debug("open_wifi\n");
    return run_script(WIFI_UP_SCRIPT);
}

int close_wifi(void)
{
    log_debug("close_wifi\n");
    return run_script(WIFI_DOWN_SCRIPT);
}

// The scripts run in this fixed order and their results are not looked at, so a failing one does
// not keep the later ones from running. The disconnect comes last, once the interface is up again.
void switch_wifi_to_ap_mode(void)
{
    run_script(WIFI_DOWN_SCRIPT);
    run_script(WIFI_AP_STOP_SCRIPT);
    run_script(WIFI_UP_SCRIPT);
    run_script(WIFI_AP_START_SCRIPT);
    run_argv(wpa({"disconnect"}));
}

int disconnect_wifi(void)
{
    return run_argv(wpa({"disconnect"}));
}

int reconnect_wifi(void)
{
    log_debug("reconnect_wifi\n");
    // Ends the state that disconnect leaves, in which wpa_supplicant waits and joins nothing by
    // itself.
    return run_argv(wpa({"reconnect"}));
}

/* ---- scanning -------------------------------------------------------------- */

int check_scan_result(void)
{
    struct seen {
        int lines = 0;
        int found = 0;
    } s;
    // Gives 1 once a line after the header has a first field of two or more characters, 0 when
    // none has, -1 when the command could not run. wpa_cli accepts the unambiguous start of a
    // command name, so "scan_result" runs scan_results.
    int status = run_argv_read_lines(
        wpa({"scan_result"}), 2048,
        [](const char *line, void *arg) -> int {
            auto *sv = static_cast<seen *>(arg);
            if (sv->lines++ == 0)
                return 0; // the header
            // the first field (the address) as awk splits it, up to 19 characters
            while (*line == ' ' || *line == '\t')
                line++;
            size_t n = strcspn(line, " \t");
            if (std::min<size_t>(n, 18) >= 2) {
                sv->found = 1;
                return 1;
            }
            return 0;
        },
        &s);
    if (status == -1) {
        log_error("cmd %s failed!\n", "wpa_cli -i wlan0 scan_result");
        return -1;
    }
    return s.found;
}

int scan_wifi(void)
{
    log_debug("scan_wifi\n");
    // The old list and page go first, so that a scan that finds nothing leaves no earlier results
    // to be read as new ones.
    unlink(box_path(WIFI_LIST_FILE).c_str());
    unlink(box_path(WIFI_PAGE_LIST).c_str());
    return wifi_scan_into(box_path(WIFI_LIST_FILE));
}

int wifi_scan_into(const std::string &list, const std::atomic<bool> *cancel)
{
    auto cancelled = [cancel] { return wifi_stop.load() || (cancel && cancel->load()); };
    int last = 0;
    for (int attempt = 1; attempt <= 5; attempt++) {
        // A scan request returns before the scan is finished, hence the requests 500 ms apart:
        // five requests with four pauses take about 2 s per attempt. The last one has no pause
        // after it.
        for (int i = 0; i < 5; i++) {
            std::string reply;
            wpa_reply(wpa({"scan"}), &reply);
            if (i < 4 && (!wifi_pause(500) || cancelled()))
                break;
        }
        // Also reached after a cancel broke the inner loop, so a cancelled scan still writes the
        // list if wpa_supplicant already has results.
        last = check_scan_result();
        if (last == 1) {
            argv_opts o;
            o.out_path = list.c_str();
            // From here the result is that of the command writing the list, not 1, while 0 further
            // down means that no network was seen. The portal therefore goes by whether the file
            // is there.
            return run_argv(wpa({"scan_result"}), o);
        }
        log_debug("no scan any wifi! try %d\n", attempt);
        if (cancelled())
            break;
    }
    if (last == 0)
        log_debug("no scan any wifi! list null\n");
    return last;
}

void wifi_parse_scan_text(const char *text, wifi_info_t *info)
{
    if (!info)
        return;
    int n = 0;
    for (const std::string &line : lines_of(text, 2047)) {
        if (n >= WIFI_MAX_ENTRIES)
            break;
        std::vector<std::string> f = split_tabs(line);
        // The tab-separated fields are address, frequency, signal, flags and name. The header is
        // parted by slashes, gives a single field and is dropped here.
        if (f.size() < 5 || f[4].empty())
            continue; // the header, or a network without a name
        const std::string &name = f[4];
        if (wifi_unescape_name(name.c_str()).find('\0') != std::string::npos)
            continue; // a name with a zero byte cannot be given back
        char printed[WIFI_SSID_LEN];
        copy_field(printed, sizeof printed, name);
        bool dup = false;
        // Compared in the cut form that is stored, so two entries never show the same text. Access
        // points sharing a name become one entry, with the address and signal of the line that
        // came first.
        for (int i = 0; i < n && !dup; i++)
            dup = strcmp(info->scan[i].ssid, printed) == 0;
        if (dup)
            continue;
        wifi_scan_entry_t &e = info->scan[n];
        memcpy(e.ssid, printed, sizeof printed);
        copy_field(e.bssid, sizeof e.bssid, line.substr(0, 17));
        size_t minus = f[2].find('-');
        // Takes the minus sign and up to three digits: "-65" stays "-65".
        copy_field(e.signal, sizeof e.signal, minus == std::string::npos ? "" : f[2].substr(minus, 4));
        // Flags such as "[WPA2-PSK-CCMP][ESS]" give 1, "[ESS]" alone gives 0.
        e.encrypted = f[3].find("WPA") != std::string::npos ? 1 : 0;
        n++;
    }
    info->scan_count = n;
    // strongest first; equal signals keep the list's order
    std::stable_sort(info->scan, info->scan + n, [](const wifi_scan_entry_t &a, const wifi_scan_entry_t &b) {
        // Signals are negative dBm values, so the greater number is the stronger one: -48 comes
        // before -71.
        return atoi(a.signal) > atoi(b.signal);
    });
}

wifi_info_t *get_wifi_list_from_txt(void)
{
    log_debug("get_wifi_list_from_txt\n");
    const std::string path = box_path(WIFI_LIST_FILE);
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp) {
        log_error("cant not open %s \n", path.c_str());
        // The table is not touched on this path, so it keeps the networks of the scan parsed
        // before.
        return nullptr;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0 && text.size() < 1024 * 1024)
        text.append(buf, n);
    fclose(fp);
    wifi_info_t *info = table();
    if (!info) {
        log_error("get_wifi_list_from_txt: no Wi-Fi table\n");
        return nullptr;
    }
    wifi_parse_scan_text(text.c_str(), info);
    return info;
}

/* ---- saved networks -------------------------------------------------------- */

int wifi_parse_list_network(const char *text, wifi_info_t *info)
{
    int n = 0;
    bool header = true;
    for (const std::string &line : lines_of(text, 1023)) {
        // The first line is dropped whatever it holds. Later lines count only if they begin with a
        // digit, the network id. With a null info the entries are counted but not stored, under
        // the same WIFI_MAX_ENTRIES limit.
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> f = split_tabs(line);
        if (f.size() < 2 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0])))
            continue;
        if (n >= WIFI_MAX_ENTRIES)
            break;
        if (info) {
            info->saved[n].net_id = atoi(f[0].substr(0, 4).c_str());
            copy_field(info->saved[n].ssid, WIFI_SSID_LEN, f[1]);
        }
        n++;
    }
    return n;
}

namespace {

/* Reads the saved networks into info (may be null): the count, or -1. */
int read_saved(wifi_info_t *info)
{
    std::string reply;
    int status = wpa_reply(wpa({"list_network"}), &reply);
    if (status == -1 || !run_argv_ok(status)) {
        log_error("cant not open %s\n", "wpa_cli -i wlan0 list_network");
        // A saved_count of -1 marks a list that could not be read, as distinct from 0, no saved
        // networks.
        if (info)
            info->saved_count = -1;
        return -1;
    }
    int n = wifi_parse_list_network(reply.c_str(), info);
    if (info)
        info->saved_count = n;
    return n;
}

/* The saved networks as a list of (id, printed name). */
struct saved_net {
    int id;
    std::string printed;
};
// Reads into a temporary table first, so callers get a copy they can walk while removing networks.
// An empty result may mean no networks or a failed read; only *ok tells them apart. On failure n
// is -1 and neither loop runs.
std::vector<saved_net> saved_list(bool *ok)
{
    auto *tmp = static_cast<wifi_info_t *>(calloc(1, sizeof(wifi_info_t)));
    std::vector<saved_net> out;
    int n = tmp ? read_saved(tmp) : -1;
    if (ok)
        *ok = n >= 0;
    for (int i = 0; i < n; i++)
        out.push_back({tmp->saved[i].net_id, tmp->saved[i].ssid});
    // May run on the portal's join thread. It writes only the saved part of the table, while the
    // portal's loop works on the scan part.
    if (wifi_info_t *info = table()) {
        // the process table follows what was read
        info->saved_count = n;
        for (int i = 0; i < n; i++)
            info->saved[i] = tmp->saved[i];
    }
    free(tmp);
    return out;
}

void save_config_logged()
{
    log_debug("save_wifi_config\n");
    run_argv(wpa({"save_config"}));
}

} // namespace

int get_connect_wifi_num(void)
{
    // Counts without changing the process table, unlike get_connect_wifi_msg, which refreshes it.
    return read_saved(nullptr);
}

int get_connect_wifi_msg(void)
{
    bool ok = false;
    std::vector<saved_net> nets = saved_list(&ok);
    int count = ok ? static_cast<int>(nets.size()) : -1;
    log_debug("get_connected_wifi_num=%d\n", count);
    if (count < 1) {
        printf("no get connected wifi num!\n");
        return -1;
    }
    for (const saved_net &s : nets) {
        log_debug("net_id_buf=%d\n", s.id);
        log_debug("ssid_buf=%s\n", s.printed.c_str());
    }
    return 0;
}

int get_add_network_id(void)
{
    std::string reply;
    int status = wpa_reply(wpa({"add_network"}), &reply);
    if (status == -1) {
        log_error("Failed to run %s\n", "wpa_cli -i wlan0 add_network");
        return -1;
    }
    // The new id is the last line of the answer: "3" gives 3, while "FAIL" does not begin with a
    // digit and gives -1.
    std::string last = last_line(reply);
    if (last.empty())
        return 0;
    if (!isdigit(static_cast<unsigned char>(last[0])))
        return -1;
    return atoi(last.c_str());
}

int save_wifi_config(void)
{
    log_debug("save_wifi_config\n");
    return run_argv(wpa({"save_config"}));
}

// Returns null when the pair can be used, else a fixed reason that holds nothing of the input.
// Lengths are bytes, so a two-byte letter counts twice. An empty or null password means an open
// network, and exactly 64 characters are taken as a ready key in hex, which is why 64 is tested
// before the upper limit.
const char *wifi_check_credentials(const char *ssid, const char *password)
{
    size_t name_len = ssid ? strlen(ssid) : 0;
    size_t pass_len = password ? strlen(password) : 0;
    if (name_len == 0)
        return "the name is empty";
    if (name_len > WIFI_MAX_NAME_BYTES)
        return "the name is longer than 32 bytes";
    if (pass_len == 0)
        return nullptr;
    if (pass_len < 8)
        return "the password is shorter than 8 bytes";
    if (pass_len == 64)
        return all_hex(password) ? nullptr : "a password of 64 characters must be hex digits";
    if (pass_len > 64)
        return "the password is longer than 63 bytes";
    return nullptr;
}

// Makes the key as WPA defines it: PBKDF2 with HMAC-SHA1, the name as salt, 4096 rounds, 32 bytes,
// given as 64 hex digits. The key thus depends on the exact name bytes. 64 hex digits are already
// a key and are only lowercased. An empty result means failure.
std::string wifi_psk_hex(const std::string &ssid, const std::string &password)
{
    if (password.size() == 64 && all_hex(password)) {
        std::string lower = password;
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return lower;
    }
    unsigned char psk[32];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char *>(ssid.data()),
                               static_cast<int>(ssid.size()), 4096, sizeof psk, psk) != 1)
        return "";
    std::string hex = hex_of(std::string(reinterpret_cast<char *>(psk), sizeof psk));
    OPENSSL_cleanse(psk, sizeof psk);
    return hex;
}

bool wifi_name_scanned(const std::string &name)
{
    if (wifi_info_t *info = table())
        for (int i = 0; i < info->scan_count; i++)
            if (wifi_unescape_name(info->scan[i].ssid) == name)
                return true;
    return false;
}

int connect_wifi(const char *ssid, const char *password)
{
    // A name missing from the last scan is treated as hidden. A null name is passed on for
    // wifi_join to refuse.
    return wifi_join(ssid, password, !wifi_name_scanned(ssid ? ssid : ""));
}

int wifi_join(const char *ssid, const char *password, bool hidden)
{
    log_debug("connect_wifi\n");
    // Has to come before the std::string is made from ssid, which must not be null.
    if (const char *why = wifi_check_credentials(ssid, password)) {
        log_error("connect_wifi: refused, %s\n", why);
        return -1;
    }
    const std::string name = ssid;
    const bool open_net = !password || !*password;
    const std::string pass = open_net ? WIFI_OPEN_PLACEHOLDER : password;

    run_argv(wpa({"disconnect"}));
    log_debug("wifi:%s is %s\n", ssid, hidden ? "hide" : "no hide");

    int id = get_add_network_id();
    log_debug("insert_net_id=%d\n", id);
    if (id < 0) {
        log_error("connect_wifi: no network could be added\n");
        return -1;
    }
    const std::string sid = std::to_string(id);
    std::string psk = wifi_psk_hex(name, pass);
    bool ok = !psk.empty();
    // An open network needs key_mgmt NONE, since wpa_supplicant expects WPA by default. The psk
    // made from the placeholder is still set below but is not used with NONE.
    if (ok && open_net)
        ok = wpa_ok(wpa({"set_network", sid, "key_mgmt", "NONE"}));
    // Hidden networks do not announce their name, so scan_ssid makes wpa_supplicant probe for it.
    if (ok && hidden)
        ok = wpa_ok(wpa({"set_network", sid, "scan_ssid", "1"}));
    if (ok) {
        log_debug(" set_network %d ssid %s\n", id, ssid);
        // Without quotes wpa_supplicant reads the value as hex, so quotes, spaces and non-ASCII
        // bytes need no escaping: "Cafe" is sent as 43616665.
        ok = wpa_ok(wpa({"set_network", sid, "ssid", hex_of(name)}));
    }
    if (ok)
        ok = wpa_ok(wpa({"set_network", sid, "psk", psk}), 6);
    std::fill(psk.begin(), psk.end(), '\0');
    if (!ok) {
        log_error("connect_wifi: wpa_supplicant refused network %d, removed\n", id);
        // Otherwise the half-configured network would stay in the list and be written by the next
        // save_config.
        run_argv(wpa({"remove_network", sid}));
        return -1;
    }

    // only now do the networks saved before go
    for (const saved_net &s : saved_list(nullptr))
        if (s.id != id)
            run_argv(wpa({"remove_network", std::to_string(s.id)}));
    run_argv(wpa({"select_network", sid}));
    run_argv(wpa({"enable_network", sid}));
    log_debug("save_wifi_config\n");
    bool saved = wpa_ok(wpa({"save_config"}));
    // Read again so that the table shows the list as it is after the removals.
    saved_list(nullptr);
    if (!saved) {
        log_error("connect_wifi: the configuration could not be saved\n");
        // Here -1 means only that the file was not written: the new network is already selected
        // and the old ones have been removed from the running wpa_supplicant.
        return -1;
    }
    return 0;
}

void change_wifi_to_connect(const char *ssid)
{
    log_debug("change_wifi_to_connect\n");
    if (!ssid)
        return;
    for (const saved_net &s : saved_list(nullptr)) {
        // The first match wins, and an unknown name changes nothing. No save_config follows, so
        // the choice is not written to the file here.
        if (wifi_unescape_name(s.printed.c_str()) == ssid) {
            run_argv(wpa({"select_network", std::to_string(s.id)}));
            return;
        }
    }
}

void delete_saved_wifi_by_ssid(const char *ssid)
{
    if (!ssid)
        return;
    run_argv(wpa({"disconnect"}));
    for (const saved_net &s : saved_list(nullptr)) {
        // The loop goes on after a match, so every saved entry of that name goes. wlan0 stays
        // disconnected afterwards until something reconnects it.
        if (wifi_unescape_name(s.printed.c_str()) != ssid)
            continue;
        log_debug("id[%d]:wifi %s exist! try to delete!\n", s.id, ssid);
        run_argv(wpa({"remove_network", std::to_string(s.id)}));
    }
    save_config_logged();
}

void delete_all_saved_wifi(void)
{
    run_argv(wpa({"disconnect"}));
    for (const saved_net &s : saved_list(nullptr))
        run_argv(wpa({"remove_network", std::to_string(s.id)}));
    save_config_logged();
}

/* ---- network and configuration --------------------------------------------- */

int check_internet(const char *iface)
{
    struct find {
        const char *iface;
        int found;
    } f{iface ? iface : "", 0};
    int status = run_argv_read_lines(
        {"ip", "route"}, 1024,
        [](const char *line, void *arg) -> int {
            auto *fd = static_cast<find *>(arg);
            if (!strstr(line, "default"))
                return 0;
            // the fifth word: "default via GW dev IFACE"
            char words[5][256] = {};
            if (sscanf(line, "%255s %255s %255s %255s %255s", words[0], words[1], words[2], words[3],
                       words[4]) < 5)
                return 0;
            if (strstr(words[4], fd->iface)) {
                fd->found = 1;
                return 1;
            }
            return 0;
        },
        &f);
    if (status == -1) {
        log_error("Failed to run command\n");
        // A command that could not run gives the same 1 as a route that was found.
        return 1;
    }
    if (f.found)
        log_debug("ping internet ok!\n");
    return f.found;
}

int is_wifi_saved(void)
{
    int fd = open(box_path(WPA_SUPPLICANT_CONF).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("open /usr/data/wpa_supplicant.conf failed!\n");
        return -1;
    }
    char buf[1025] = {0};
    ssize_t n = -1;
    // Skips the first 55 bytes, 39 of ctrl_interface and 16 of update_config, so k_conf_header_len
    // has to follow any change to those lines. One read covers bytes 55 to 1078. After a reset
    // only the country line is left there, so the answer is -1; this function never returns 0.
    if (lseek(fd, k_conf_header_len, SEEK_SET) == k_conf_header_len)
        n = read(fd, buf, 1024);
    close(fd);
    if (n > 0) {
        buf[n] = '\0';
        if (memmem(buf, static_cast<size_t>(n), "network", 7)) {
            printf("have connected net!\n");
            return 1;
        }
    }
    return -1;
}

int reset_wpa_supplicant_conf(void)
{
    const std::string path = box_path(WPA_SUPPLICANT_CONF);
    struct stat st;
    // Only an existing regular file is replaced; a missing one is an error and is not created.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("open /usr/data/wpa_supplicant.conf failed!\n");
        return -1;
    }
    // a new file, 0600 from its first byte, then put in place in one step
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        printf("open /usr/data/wpa_supplicant.conf failed!\n");
        return -1;
    }
    fchmod(fd, 0600);
    const size_t len = sizeof k_conf_lines - 1;
    // The length leaves out the string's closing zero. fsync comes before the rename, so that a
    // power cut cannot leave the new name on a file whose data never reached the disk.
    bool ok = write(fd, k_conf_lines, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
    // close stands first so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        printf("write /usr/data/wpa_supplicant.conf failed!\n");
        return -1;
    }
    return 0;
}

// Undoes the escaping wpa_supplicant uses when printing names: the 11 characters Caf\xc3\xa9
// become five bytes. An unknown escape or a lone backslash at the end is kept as it stands. The
// result may hold zero bytes, so compare it as a std::string.
std::string wifi_unescape_name(const char *printed)
{
    std::string out;
    const char *p = printed ? printed : "";
    while (*p) {
        if (*p != '\\' || !p[1]) {
            out += *p++;
            continue;
        }
        char c = p[1];
        switch (c) {
        case '\\': out += '\\'; p += 2; continue;
        case '"': out += '"'; p += 2; continue;
        case 'e': out += '\033'; p += 2; continue;
        case 'n': out += '\n'; p += 2; continue;
        case 'r': out += '\r'; p += 2; continue;
        case 't': out += '\t'; p += 2; continue;
        case 'x':
            // p[3] is looked at only when p[2] is a hex digit, so a name ending in "\x" is not
            // read past its end.
            if (isxdigit(static_cast<unsigned char>(p[2])) && isxdigit(static_cast<unsigned char>(p[3]))) {
                char hex[3] = {p[2], p[3], 0};
                out += static_cast<char>(strtol(hex, nullptr, 16));
                p += 4;
                continue;
            }
            break;
        default:
            break;
        }
        // Reached for escapes that were not recognised: only the backslash is copied, and the next
        // round handles the character after it.
        out += *p++;
    }
    return out;
}
