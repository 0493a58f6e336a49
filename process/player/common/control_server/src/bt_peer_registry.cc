/*
 * bt_peer_registry.cc - the Bluetooth source's peer operations: listings of
 * bluetoothctl read into device lists, the peer table kept up to date, the
 * "a6b.." answers on "/ui", the scan and discovery threads, and the
 * restarts of bluealsa for a codec or quality.
 *
 * Owns the scan and discovery threads (one discovery at a time, joinable
 * so that none outlives its owner). The long waits go through the stack's
 * clock (bt_clock.h).
 */
#include "bt_peer_registry.h"

#include <cJSON.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bt_clock.h"
#include "bt_parse.h"
#include "bt_pcm_control.h"
#include "bt_sink_control.h"
#include "mq_transport.h"
#include "pcm_control.h"
#include "run_argv.h"
#include "util.h"

namespace {

// A page's JSON is cut at 960 characters, while a whole answer may have 979. The 12 header
// characters fit in between: 960 + 12 = 972.
constexpr size_t k_page_json_max = 960;
constexpr size_t k_answer_max = 979;
constexpr long long k_discovery_ms = 60000;

// Guards the two thread handles, and is held across each start, join and stop. The discovery
// thread itself must never take it, because stop_bt_discovery joins that thread while holding it.
std::mutex g_threads_lock;
std::thread g_scan_thread;
std::thread g_discovery_thread;
// Set before the discovery thread is created and cleared by that thread as its last step, without
// the lock, hence atomic.
std::atomic<bool> g_discovery_running{false};
std::atomic<bool> g_discovery_stop{false};

/* Words of a fixed listing text ("bluetoothctl devices Connected"). */
std::vector<std::string> words(const char *text)
{
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// The gate that the operations changing something pass before an address reaches a bluetoothctl
// command or the peer table. The log names the refused operation, not the address.
bool valid_addr(const char *addr, const char *what)
{
    if (bt_addr_valid(addr))
        return true;
    log_error("%s: not a Bluetooth address, refused\n", what);
    return false;
}

// Carries the caller's array and counter through the void pointer of the line callback. Entries
// are appended at *count, so a caller that wants a fresh list sets the count to 0 first.
struct list_fill {
    bt_device_t *list;
    int *count;
    bool overflow;
};

// Line callback for device listings. Lines that do not parse as a device are skipped. The room
// check comes before the store, so exactly MAX_DEVICES entries fit without overflow, and only one
// more device raises the flag.
int take_device_line(const char *line, void *arg)
{
    auto *f = static_cast<list_fill *>(arg);
    bt_device_t d{};
    if (bt_parse_device_line(line, d.address, d.name, sizeof d.name) != 0)
        return 0;
    if (*f->count >= MAX_DEVICES) {
        f->overflow = true;
        return 1;
    }
    d.status = BT_DEV_SEEN;
    f->list[(*f->count)++] = d;
    return 0;
}

bool has_addr(const bt_device_t *list, int count, const char *addr)
{
    for (int i = 0; i < count; i++)
        if (strcmp(list[i].address, addr) == 0)
            return true;
    return false;
}

/* Sends one page: the array's printed text with its count. */
int send_page(const char *code, const char *json, int n)
{
    // The length field counts the whole answer: code 4, length 4, count 4, then the JSON. A
    // single-address object with a 17-character address is 28 characters, so its length is 40 and
    // the text begins with the code, "0028" and the count.
    size_t len = strlen(json) + 12;
    if (len > k_answer_max) {
        log_error("page too long (%zu)\n", len);
        return -1;
    }
    // Room for the longest accepted answer and its terminator. The length check above keeps
    // snprintf from cutting the JSON short.
    char text[k_answer_max + 1];
    snprintf(text, sizeof text, "%.4s%04X%04X%s", code, static_cast<unsigned>(len),
             static_cast<unsigned>(n), json);
    printf("send_data=%s\n", text);
    send_mq_msg(MQ_UI, text, 0);
    return 0;
}

cJSON *device_object(const bt_device_t &d, int id)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    cJSON_AddNumberToObject(o, "id", id);
    cJSON_AddStringToObject(o, "addr", d.address);
    cJSON_AddStringToObject(o, "name", d.name);
    cJSON_AddNumberToObject(o, "status", d.status);
    return o;
}

/* "bluetoothctl info ADDR" lines against a key: 1 a line says yes, 0 a
 * line says no or none has the key, -1 the command could not run. */
struct info_scan {
    int connected = 0;
    int paired = 0;
    bool saw_connected = false;
};

// Runs the info command once and collects both flags in *scan. bt_parse_info_flag gives a negative
// value for a line without the key, so such lines leave the earlier findings alone. A negative
// result means the defaults in *scan say nothing about the peer.
int read_info(const char *addr, info_scan *scan)
{
    return argv_read_lines(
        {"bluetoothctl", "info", addr}, 256,
        [](const char *line, void *arg) -> int {
            auto *s = static_cast<info_scan *>(arg);
            int c = bt_parse_info_flag(line, "Connected");
            if (c >= 0) {
                s->saw_connected = true;
                s->connected = c;
            }
            int p = bt_parse_info_flag(line, "Paired");
            if (p >= 0)
                s->paired = p;
            return 0;
        },
        scan);
}

/* The first connected device, or false with the message. */
bool find_connected(char *addr)
{
    if (get_first_bt_address("bluetoothctl devices Connected", addr) != 0) {
        fprintf(stderr, "No connected device found\n");
        return false;
    }
    return true;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// The joined line is for the log only. The arguments themselves are passed as separate strings, so
// no shell splits or interprets them.
void start_bluealsa(const std::vector<std::string> &args)
{
    printf("codec_cmd = %s\n", joined(args).c_str());
    argv_start(args);
}

// Accepts exactly three lower-case words and refuses null. Callers check this before they kill
// bluealsa or build "--ldac-quality=".
bool valid_quality(const char *q)
{
    return q && (strcmp(q, "mobile") == 0 || strcmp(q, "standard") == 0 || strcmp(q, "high") == 0);
}

// The duration only appears in the log line, and nothing here ends the scan. It is ended by the
// "killall -9 bluetoothctl" of search_and_update_devices or bt_device_discovery.
void bluetooth_scan_thread(int seconds)
{
    log_info("启动蓝牙扫描，持续 %d 秒...\n", seconds);
    argv_start({"bluetoothctl", "scan", "on"});
}

// Call with g_threads_lock held, before a new thread is assigned to either handle: assigning to a
// std::thread that is still joinable terminates the process. The scan thread only launches a
// command, so it is joined at once. A running discovery is left alone, because joining it could
// block for up to a minute.
void join_finished_threads_locked()
{
    if (g_scan_thread.joinable())
        g_scan_thread.join();
    if (!g_discovery_running && g_discovery_thread.joinable())
        g_discovery_thread.join();
}

} // namespace

/* ---- lists ------------------------------------------------------------------ */

int parse_bt_device_list(const char *listing, bt_device_t *list, int *count)
{
    // *count is not reset, so devices are appended after those already counted. A listing too long
    // for the array keeps the first MAX_DEVICES entries and still returns 0, unlike
    // get_all_bt_devices, which reports that as a failure.
    if (!list || !count)
        return -1;
    list_fill f{list, count, false};
    if (argv_read_lines(words(listing), 256, take_device_line, &f) < 0) {
        perror("popen failed");
        return -1;
    }
    if (f.overflow)
        fprintf(stderr, "Too many devices, increase MAX_DEVICES\n");
    return 0;
}

int get_all_bt_devices(bt_device_t *list, int *count)
{
    if (!list || !count)
        return -1;
    list_fill f{list, count, false};
    if (argv_read_lines({"bluetoothctl", "devices"}, 256, take_device_line, &f) < 0) {
        perror("执行bluetoothctl命令失败");
        return -1;
    }
    if (f.overflow) {
        fprintf(stderr, "设备数量超过最大值\n");
        return -1;
    }
    return 0;
}

// Takes the second word of each line, as in "Device ADDR NAME", and keeps the first one that is a
// valid address. out needs BT_ADDR_LEN + 1 bytes and is written only on success, so on -1 it holds
// whatever it held before.
int get_first_bt_address(const char *listing, char *out)
{
    if (!out)
        return -1;
    std::string found;
    int status = argv_read_lines(
        words(listing), 256,
        [](const char *line, void *arg) -> int {
            char a[BT_ADDR_LEN + 1];
            // The width of 17 keeps sscanf inside the buffer and must not exceed BT_ADDR_LEN.
            if (sscanf(line, "%*s %17s", a) == 1 && bt_addr_valid(a)) {
                *static_cast<std::string *>(arg) = a;
                return 1;
            }
            return 0;
        },
        &found);
    if (status < 0 || found.empty())
        return -1;
    snprintf(out, BT_ADDR_LEN + 1, "%s", found.c_str());
    return 0;
}

// Copies the entries of found whose address is not in known and leaves known unchanged, so the
// caller can send and save the newcomers before merging them. A null found gives an empty result.
int collect_new_bt_devices(const bt_device_t *known, int known_count, const bt_device_t *found,
                           int found_count, bt_device_t *out, int *out_count)
{
    if (!out || !out_count)
        return -1;
    *out_count = 0;
    for (int i = 0; found && i < found_count && *out_count < MAX_DEVICES; i++)
        if (!has_addr(known, known_count, found[i].address))
            out[(*out_count)++] = found[i];
    return 0;
}

// Checks against the list as it grows, so an address that occurs twice in found is added once.
// Entries beyond max are dropped without an error.
int merge_new_bt_devices(bt_device_t *list, int *count, const bt_device_t *found,
                         int found_count, int max)
{
    if (!list || !count)
        return -1;
    for (int i = 0; found && i < found_count && *count < max; i++)
        if (!has_addr(list, *count, found[i].address))
            list[(*count)++] = found[i];
    return 0;
}

// Compares addresses only and ignores order: a changed name or status does not count as a
// difference. Equal counts plus every address of b being in a mean equal sets only while no
// address repeats within a list.
int bt_device_lists_differ(const bt_device_t *a, int a_count, const bt_device_t *b, int b_count)
{
    if (a_count != b_count)
        return 1;
    for (int i = 0; i < b_count; i++)
        if (!has_addr(a, a_count, b[i].address))
            return 1;
    return 0;
}

void print_bt_devices(const bt_device_t *list, int count)
{
    if (!list || count <= 0) {
        printf("设备数组为空或设备数量为 0\n");
        return;
    }
    printf("设备数量: %d\n", count);
    for (int i = 0; i < count; i++)
        printf("设备 %d:\n  address: %s\n  name: %s\n  status: %d\n\n", i, list[i].address,
               list[i].name, list[i].status);
}

void bt_registry_nop(void)
{
}

/* ---- answers ------------------------------------------------------------------- */

int send_bt_addr_reply(const char *code, int arg, const char *addr)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return -1;
    cJSON_AddStringToObject(o, "addr", addr ? addr : "");
    char *json = cJSON_PrintUnformatted(o);
    // The printed text is an allocation of its own, so the object can go before the text is sent.
    cJSON_Delete(o);
    if (!json)
        return -1;
    int rc = send_page(code, json, arg);
    cJSON_free(json);
    return rc;
}

// Fills a page one device at a time and prints it after each addition to measure its real length,
// since escaping makes it hard to predict. A null code or list, or an empty list, sends nothing
// and returns 0. A page that send_page refuses does not stop the following ones; only a failed
// print gives -1.
int send_bt_device_list(const char *code, const bt_device_t *list, int count, int first_id)
{
    if (!code || !list || count <= 0)
        return 0;
    cJSON *page = cJSON_CreateArray();
    int in_page = 0;
    for (int i = 0; i < count && page; i++) {
        cJSON *o = device_object(list[i], first_id + i);
        if (!o)
            break;
        cJSON_AddItemToArray(page, o);
        in_page++;
        char *json = cJSON_PrintUnformatted(page);
        if (!json) {
            fprintf(stderr, "Failed to generate JSON data\n");
            cJSON_Delete(page);
            return -1;
        }
        size_t len = strlen(json);
        cJSON_free(json);
        // A device that alone exceeds the limit stays on its page, because removing it would leave
        // an empty page and the loop would retry the same device for ever.
        if (len <= k_page_json_max || in_page == 1)
            continue;
        /* Over the page's room: the page goes without its last device,
         * which starts the next one. */
        cJSON_DeleteItemFromArray(page, in_page - 1);
        char *full = cJSON_PrintUnformatted(page);
        if (!full) {
            fprintf(stderr, "Failed to generate JSON data\n");
            cJSON_Delete(page);
            return -1;
        }
        send_page(code, full, in_page - 1);
        cJSON_free(full);
        cJSON_Delete(page);
        page = cJSON_CreateArray();
        in_page = 0;
        // Cancels the loop's increment so that the removed device is added again to the new page,
        // with the same id. If the device at i = 8 overflows a page of 8, i drops to 7 and the
        // next pass takes 8 again.
        i--;
    }
    // Sends the last, partly filled page, which the loop never sends itself.
    if (page && in_page > 0) {
        char *json = cJSON_PrintUnformatted(page);
        if (!json) {
            fprintf(stderr, "Failed to generate JSON data\n");
            cJSON_Delete(page);
            return -1;
        }
        send_page(code, json, in_page);
        cJSON_free(json);
    }
    cJSON_Delete(page);
    return 0;
}

namespace {

int send_listing(const char *listing, const char *code)
{
    // The array is static and shared by the callers, so the lock is held from reading the listing
    // until its last page is sent; otherwise a second request could overwrite the entries being
    // sent. A listing failure returns 1, not -1.
    static bt_device_t list[MAX_DEVICES];
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    if (parse_bt_device_list(listing, list, &count) != 0)
        return 1;
    send_bt_device_list(code, list, count);
    return 0;
}

} // namespace

int send_bt_all_devices(void)
{
    printf("Sending paired devices:\n");
    int rc = send_listing("bluetoothctl devices", "a6b7");
    if (rc == 0)
        printf("设备地址和名称已封装为 JSON 数据并发送\n");
    return rc;
}

int send_bt_paired_devices(void)
{
    printf("Sending paired devices:\n");
    return send_listing("bluetoothctl paired-devices", "a6b8");
}

int send_bt_connected_devices(void)
{
    printf("Sending connected devices:\n");
    return send_listing("bluetoothctl devices Connected", "a6b9");
}

/* ---- the source ------------------------------------------------------------------ */

int start_bt_source_mode(void)
{
    set_out_device(0, BTSRC);
    start_bt_source_stack();
    bt_db_init();
    // The starting range for the Bluetooth output, the same as the LDAC one.
    // change_bt_source_codec replaces it when another codec is chosen.
    set_out_dev_sample_array_min(BTSRC, 44100);
    set_out_dev_sample_array_max(BTSRC, 96000);
    printf("send_data=%s\n", "a648000C0001");
    // Built by hand in the layout of send_page: 000C is the total length of 12, followed by the
    // value 1 and no JSON.
    send_mq_msg(MQ_UI, "a648000C0001", 0);
    return 0;
}

int change_bt_source_rate(int rate, const char *addr)
{
    if (!valid_addr(addr, "change_bt_source_rate"))
        return -1;
    char connected[BT_ADDR_LEN + 1];
    // Only checks that some device is connected; the reply carries the address the caller gave.
    // Without a connection the function returns -1 and sends no answer.
    if (!find_connected(connected))
        return -1;
    set_bt_pcm_enable(1);
    int rc = change_rate_set_params(rate);
    if (rc != 0)
        log_info("change_rate_set_params failed!!!!!\n");
    // A failed change is reported in the answer as 0, while the function itself still returns 0.
    // The bits change below follows the same pattern with "a6b2".
    send_bt_addr_reply("a6b1", rc == 0 ? 1 : 0, addr);
    return 0;
}

int change_bt_source_bits(int bits, const char *addr)
{
    if (!valid_addr(addr, "change_bt_source_bits"))
        return -1;
    char connected[BT_ADDR_LEN + 1];
    if (!find_connected(connected))
        return -1;
    set_bt_pcm_enable(1);
    int rc = change_format_set_param(bits);
    if (rc != 0)
        log_info("change_format_set_param failed!!!!!\n");
    send_bt_addr_reply("a6b2", rc == 0 ? 1 : 0, addr);
    return 0;
}

// Restarts bluealsa with one codec enabled and the other two switched off by the minus prefix, and
// sets the output's sample rate range to match. Codec names are compared exactly, in lower case.
// "ldac" also needs a valid quality and otherwise ends in the refusal branch.
int change_bt_source_codec(const char *codec, const char *quality, const char *addr)
{
    if (!valid_addr(addr, "change_bt_source_codec"))
        return -1;
    char connected[BT_ADDR_LEN + 1];
    if (!find_connected(connected))
        return -1;
    const std::vector<std::string> base = {"bluealsa", "-S", "--device=hci0",
                                           "--profile=a2dp-source", "-p", "hfp-ag"};
    std::vector<std::string> args = base;
    int min = 0, max = 0;
    const char *c = codec ? codec : "";
    if (strcmp(c, "sbc") == 0) {
        args.insert(args.end(), {"--codec=sbc", "--codec=-aac", "--codec=-ldac"});
        min = 16000;
        max = 48000;
    } else if (strcmp(c, "aac") == 0) {
        args.insert(args.end(), {"--codec=aac", "--codec=-sbc", "--codec=-ldac"});
        min = 8000;
        max = 96000;
    } else if (strcmp(c, "ldac") == 0 && valid_quality(quality)) {
        args.insert(args.end(), {"--codec=ldac", "--codec=-aac", "--codec=-sbc", "--ldac-abr",
                                 std::string("--ldac-quality=") + quality, "--initial-volume=50"});
        min = 44100;
        max = 96000;
    } else {
        /* Refused before anything stops: the running bluealsa stays. */
        log_error("unknown codec or quality, nothing changed\n");
        send_bt_addr_reply("a6b3", 0, addr);
        return 0;
    }
    // The old daemon must be gone before the new one is started on the same adapter, hci0. All
    // checks are done by now, so a bad request never interrupts the sound.
    run_system_cmd("killall -9 bluealsa");
    log_info("select codec %s\n", c);
    set_out_dev_sample_array_min(BTSRC, min);
    set_out_dev_sample_array_max(BTSRC, max);
    start_bluealsa(args);
    // Gives the new bluealsa a second to come up before the PCM is enabled on it.
    bt_clock_sleep_ms(1000);
    set_bt_pcm_enable(1);
    send_bt_addr_reply("a6b3", 1, addr);
    return 0;
}

// Restarts bluealsa with LDAC whatever codec ran before. The sample rate range is not touched
// here, so it stays as the last codec choice or the source start set it.
int change_bt_ldac_quality(const char *quality, const char *addr)
{
    if (!valid_addr(addr, "change_bt_ldac_quality"))
        return -1;
    char connected[BT_ADDR_LEN + 1];
    if (!find_connected(connected))
        return -1;
    if (!valid_quality(quality)) {
        log_error("unknown LDAC quality, nothing changed\n");
        send_bt_addr_reply("a6b4", 0, addr);
        return 0;
    }
    run_system_cmd("killall -9 bluealsa");
    start_bluealsa({"bluealsa", "-S", "--device=hci0", "--profile=a2dp-source", "-p", "hfp-ag",
                    "--codec=ldac", "--ldac-abr", std::string("--ldac-quality=") + quality,
                    "--initial-volume=50"});
    bt_clock_sleep_ms(1000);
    set_bt_pcm_enable(1);
    send_bt_addr_reply("a6b4", 1, addr);
    return 0;
}

/* ---- peers ------------------------------------------------------------------------ */

int get_bt_device_state(const char *addr)
{
    if (!bt_addr_valid(addr))
        return 0;
    info_scan s;
    if (read_info(addr, &s) < 0)
        return 0;
    // Connected wins over paired: 2 connected, 1 paired only, 0 neither. An invalid address or a
    // command that could not run also gives 0.
    return s.connected == 1 ? 2 : s.paired == 1 ? 1 : 0;
}

int get_bt_connected_state(const char *addr)
{
    if (!bt_addr_valid(addr))
        return 0;
    info_scan s;
    if (read_info(addr, &s) < 0)
        return 0;
    // Here 1 means not connected, whether or not the peer is paired; 0 is left for an invalid
    // address or a command that could not run.
    return s.connected == 1 ? 2 : 1;
}

int bt_connect_device(int, const char *addr)
{
    if (!valid_addr(addr, "bt_connect_device"))
        return -1;
    bluetooth_update_and_reorder_by_address(addr);
    set_bt_pcm_enable(1);
    argv_run({"bluetoothctl", "connect", addr});
    // The outcome is read back from "bluetoothctl info" instead of the connect command's exit
    // status. If the read fails, the peer counts as not connected, is stored as paired, and the
    // answer carries 0.
    info_scan s;
    bool connected = false;
    if (read_info(addr, &s) < 0)
        perror("popen failed");
    else
        connected = s.connected == 1;
    bluetooth_update_status_by_address(addr, connected ? BT_DEV_CONNECTED : BT_DEV_PAIRED);
    send_bt_addr_reply("a6bd", connected ? 1 : 0, addr);
    return 0;
}

int bt_pair_device(int, const char *addr)
{
    if (!valid_addr(addr, "bt_pair_device"))
        return -1;
    bluetooth_update_and_reorder_by_address(addr);
    print_all_bt_status();
    printf("bluetoothctl trust %s\n", addr);
    // BlueZ lets a trusted peer connect later without asking for authorisation.
    argv_run({"bluetoothctl", "trust", addr});
    argv_run({"bluetoothctl", "pair", addr});
    bt_clock_sleep_ms(5000);
    bluetooth_update_status_by_address(addr, BT_DEV_PAIRED);
    send_bt_addr_reply("a6bf", 1, addr);
    return 0;
}

int bt_disconnect_device(int id, const char *addr)
{
    if (!valid_addr(addr, "bt_disconnect_device"))
        return -1;
    bluetooth_update_status_by_address(addr, BT_DEV_PAIRED);
    char row_addr[BT_ADDR_LEN + 1];
    // The id must belong to a row of the peer table, or nothing is disconnected and -1 is
    // returned. The row's address is not used further; the command goes to the address given.
    if (get_addr_from_id(id, row_addr, sizeof row_addr) != 0)
        return -1;
    return argv_run({"bluetoothctl", "disconnect", addr});
}

// Returns the raw wait status, not the exit code: on Linux an exit code of 1 comes back as 256, so
// callers need WIFEXITED and WEXITSTATUS. A negative value means the command could not be run.
int bt_remove_device(int, const char *addr)
{
    if (!valid_addr(addr, "bt_remove_device"))
        return -1;
    bluetooth_update_status_by_address(addr, BT_DEV_SEEN);
    int status = argv_run({"bluetoothctl", "remove", addr});
    if (status < 0) {
        perror("system failed");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        printf("成功取消配对设备: %s\n", addr);
    } else {
        fprintf(stderr, "取消配对失败: %s\n", addr);
    }
    return status;
}

/* ---- table update, scan and discovery ------------------------------------------- */

int search_and_update_devices(bt_device_t *paired_devices, int *count)
{
    if (!paired_devices || !count)
        return -1;
    // Leaves the running scan 15 seconds to find peers, so this call blocks its thread that long.
    // The killall then ends the scan and must come before the listing, which runs bluetoothctl
    // itself.
    bt_clock_sleep_ms(15000);
    run_system_cmd("killall -9 bluetoothctl");
    // Static storage, so two calls of this function must not overlap.
    static bt_device_t listed[MAX_DEVICES];
    int n = 0;
    if (parse_bt_device_list("bluetoothctl devices", listed, &n) != 0)
        return -1;
    log_info("get_devices: 发现 %d 个设备\n", n);
    get_bt_db();
    create_bt_status_table();
    // Stale rows are removed before the loop inserts new ones, and a failure here ends the update
    // before anything is inserted.
    if (remove_undiscovered_unpaired_devices(listed, n) != 0)
        return -1;
    log_info("remove_undiscovered_unpaired_devices: 清理数据库完成\n");
    for (int i = 0; i < n; i++) {
        const bt_device_t &d = listed[i];
        if (!has_addr(paired_devices, *count, d.address)) {
            // A full array ends the whole loop, so the devices after this one are not checked
            // against the database either.
            if (*count >= MAX_DEVICES) {
                log_info("paired_devices 已满，无法添加更多设备\n");
                break;
            }
            paired_devices[(*count)++] = d;
            log_info("更新 paired_devices: 设备 %s 添加到 paired_devices\n", d.address);
        }
        if (check_device_exists_in_db(d.address) == 0) {
            log_info("设备 %s 不存在于数据库中，尝试插入\n", d.address);
            if (save_device_to_db(&d) == 0)
                log_info("设备 %s 插入数据库成功\n", d.address);
            else
                log_info("插入设备 %s 到数据库失败\n", d.address);
        } else {
            log_info("设备 %s 已存在于数据库中，跳过插入\n", d.address);
        }
    }
    log_info("search_and_update_devices: 完成\n");
    return 0;
}

int start_bt_scan(int seconds)
{
    std::lock_guard<std::mutex> lock(g_threads_lock);
    join_finished_threads_locked();
    try {
        // A 0 from this function means that the thread was created, not that the scan is already
        // on.
        g_scan_thread = std::thread(bluetooth_scan_thread, seconds);
    } catch (...) {
        perror("创建线程失败");
        return -1;
    }
    return 0;
}

// Sends the known devices first, then lists once a second and sends, saves and merges only the
// newcomers. Ends after about a minute, or early when the stop flag is seen. known needs room for
// MAX_DEVICES entries, since the merge appends to it.
int bt_device_discovery(bt_device_t *known, int *count)
{
    if (!known || !count)
        return -1;
    const long long start_s = bt_clock_now_ms() / 1000;
    if (send_bt_device_list("a6b7", known, *count) != 0)
        return -1;
    static bt_device_t found[MAX_DEVICES];
    static bt_device_t fresh[MAX_DEVICES];
    while (!g_discovery_stop) {
        int n = 0;
        if (get_all_bt_devices(found, &n) != 0)
            return -1;
        int fresh_count = 0;
        collect_new_bt_devices(known, *count, found, n, fresh, &fresh_count);
        if (fresh_count > 0) {
            for (int i = 0; i < fresh_count; i++)
                if (check_device_exists_in_db(fresh[i].address) == 0)
                    save_device_to_db(&fresh[i]);
            // Ids continue after the known devices: with 3 known, the first newcomer gets 4. The
            // send has to come before the merge, which raises *count.
            if (send_bt_device_list("a6b7", fresh, fresh_count, *count + 1) != 0)
                return -1;
            merge_new_bt_devices(known, count, fresh, fresh_count, MAX_DEVICES);
        }
        bt_clock_sleep_ms(1000);
        // Both times are whole seconds: a start at 100.9 s counts as 100, and the loop ends at the
        // first check that reads 160 or more.
        if (bt_clock_now_ms() / 1000 - start_s >= k_discovery_ms / 1000)
            break;
    }
    run_system_cmd("killall -9 bluetoothctl");
    return 0;
}

int start_bt_discovery(void)
{
    std::lock_guard<std::mutex> lock(g_threads_lock);
    // One discovery at a time: a second request gets -1 and leaves the running one, and its scan,
    // undisturbed.
    if (g_discovery_running)
        return -1;
    join_finished_threads_locked();
    try {
        g_scan_thread = std::thread(bluetooth_scan_thread, 1);
    } catch (...) {
        perror("创建线程失败");
        fprintf(stderr, "启动蓝牙扫描失败\n");
        return -1;
    }
    auto *known = new (std::nothrow) bt_device_t[MAX_DEVICES];
    if (!known) {
        perror("内存分配失败");
        return -1;
    }
    int count = 0;
    get_bt_db();
    if (get_paired_devices_from_db(known, &count) != 0) {
        perror("get_paired_devices_from_db failed");
        delete[] known;
        return -1;
    }
    g_discovery_stop = false;
    // Set before the thread exists: if it were set afterwards, a discovery that ended quickly
    // could clear it first and the flag would then stay true.
    g_discovery_running = true;
    try {
        // The thread takes over the array and frees it when the discovery returns. The count is
        // captured by value, because the local variable is gone by then; mutable lets the
        // discovery raise the copy.
        g_discovery_thread = std::thread([known, count]() mutable {
            if (bt_device_discovery(known, &count) != 0)
                perror("Device discovery failed");
            delete[] known;
            g_discovery_running = false;
        });
    } catch (...) {
        perror("线程创建失败");
        g_discovery_running = false;
        // No thread was created, so the array still belongs to this function.
        delete[] known;
        return -1;
    }
    return 0;
}

// Waits for the discovery to finish its current pass, which can include the one-second sleep, and
// then for the scan thread. Afterwards neither handle is joinable, which must hold before the
// program ends, because destroying a joinable std::thread terminates the process. Calling it with
// nothing running is harmless.
void stop_bt_discovery(void)
{
    std::lock_guard<std::mutex> lock(g_threads_lock);
    g_discovery_stop = true;
    if (g_discovery_thread.joinable())
        g_discovery_thread.join();
    if (g_scan_thread.joinable())
        g_scan_thread.join();
    g_discovery_running = false;
}
