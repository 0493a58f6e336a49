/*
 * wifi_portal.cc - the Wi-Fi set-up portal: a small HTTP server on port 80
 * serving the pages of /usr/data/zuvo/wifi/ and taking the chosen network
 * from the form in the request line, and a DNS responder on port 53 that
 * answers its first well-formed query with 192.168.1.1.
 *
 * Owns the portal state (one per process). The thread that runs
 * configure_wifi_by_web owns it; the DNS responder is a joinable thread of
 * that run. A stop from another thread sets wifi_stop and shuts the sockets
 * down; both loops also poll the flag, so no wait outlasts a stop by more
 * than a poll step.
 *
 * The HTTP loop polls the listening socket and every open connection
 * together: a connection is read as its bytes come until its request line
 * and headers are whole (at most 8 KiB within 5 s of its accept, else it is
 * closed unanswered), so a slow or silent peer holds up no other. Requests
 * are answered one after the other in the loop's thread. At most 16
 * connections are open at once: the 17th is taken and the one idle longest
 * closed.
 *
 * Joining a network takes seconds too (wpa_cli, and a failure may come
 * late), so a submitted form's join runs on a worker thread beside the
 * loop, as the scan does: the form's connection waits for it and gets its
 * answer when it ends, pages are served meanwhile, and a form that comes
 * while a join runs gets the page that says the box joins a network.
 *
 * The Wi-Fi scan behind the list page takes seconds (five wpa_cli scans
 * half a second apart), so it never runs in the loop: a worker thread
 * scans into a file of its own and wakes the loop, which then takes the
 * result in (the list file, the table, the page) and answers the requests
 * that waited for it. A result is shared by the list requests that come
 * within a few seconds of it, and one that is getting old is renewed in
 * the background while it is still served, so that a phone among other
 * clients asking for "/" gets its page without waiting for a scan.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "box.h"
#include "encode_util.h"
#include "util.h"
#include "wifi_control.h"
#include "wifi_internal.h"

namespace {

typedef struct wifi_web {
    int http_fd = -1;
    int dns_fd = -1; /* -1 once the responder has closed it */
    uint8_t submitted = 0;
    int client_fd = -1;
    std::thread dns;
    std::thread::id owner;
    std::atomic<bool> closing{false}; /* the owner closes: the responder ends */
} wifi_web_t;

std::mutex g_web_lock; // guards g_web and the descriptors in it
wifi_web_t *g_web = nullptr;

const int k_poll_step_ms = 200;
/* After running out of descriptors or memory the loop rests this long. */
const int k_rest_ms = 100;
/* The rests taken so (wifi_portal_passing_failures). */
std::atomic<int> g_passing_failures{0};
/* A connection's request line and headers: within this time of its accept
 * and this many bytes, else it is closed unanswered. */
const std::chrono::seconds k_client_timeout{5};
const size_t k_head_max = 8192;
/* Connections open at once; beyond, the one idle longest goes. */
const size_t k_max_connections = 16;
/* A scan result answers the list requests that come this long after it;
 * served when older than the renewal age, it is renewed in the background. */
std::atomic<int> g_scan_share_ms{5000};
std::atomic<int> g_scan_renew_ms{2000};
const uint8_t k_answer_record[16] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                     0x00, 0x3C, 0x00, 0x04, 0xC0, 0xA8, 0x01, 0x01};

void shutdown_locked()
{
    if (!g_web)
        return;
    for (int fd : {g_web->http_fd, g_web->dns_fd, g_web->client_fd})
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
}

/* Waits until fd is readable: true, or false on a stop (or on *closing). */
bool wait_readable(int fd, const std::atomic<bool> *closing = nullptr)
{
    for (;;) {
        if (wifi_stop.load() || (closing && closing->load()))
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, k_poll_step_ms);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // the call that follows reports the error
    }
}

std::string html_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
    return out;
}

bool send_all(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int send_page(int client, const char *type, const char *abs)
{
    char buf[1024];
    return HTTP_ServerSendFile(client, buf, type, box_path(abs).c_str());
}

void dns_server()
{
    log_debug("dns_server\n");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("dns ser get socket fail!\n");
        return;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(WIFI_DNS_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        log_error("dns ser get bind fail!\n");
        close(fd);
        return;
    }
    const std::atomic<bool> *closing;
    {
        std::lock_guard<std::mutex> lock(g_web_lock);
        g_web->dns_fd = fd;
        closing = &g_web->closing;
    }
    uint8_t query[500] = {0};
    struct sockaddr_in from {};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    if (wait_readable(fd, closing))
        n = recvfrom(fd, query, 499, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
    uint8_t answer[520];
    size_t len = n > 0 ? wifi_dns_answer(query, static_cast<size_t>(n), answer, sizeof answer) : 0;
    if (len > 0) {
        sendto(fd, answer, len, 0, reinterpret_cast<sockaddr *>(&from), from_len);
        usleep(100);
    } else if (!wifi_stop.load() && !closing->load()) {
        log_error("recvfrom error\n"); // failed, too long or not a query: no answer
    }
    std::lock_guard<std::mutex> lock(g_web_lock);
    close(fd);
    g_web->dns_fd = -1;
}

/* The text between a start mark and an end mark (or the end), whole: the
 * request head that holds it is bounded, and a field is judged by what it
 * holds once decoded (a browser writes three characters for every byte it
 * escapes, so a cut before decoding shortens a valid key or splits an
 * escape). */
std::string between(const std::string &text, size_t from, const char *end_mark)
{
    size_t end = text.find(end_mark, from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string decode_form(const std::string &raw)
{
    std::string out(raw.size() + 1, '\0');
    int n = url_decode(raw.c_str(), static_cast<int>(raw.size()), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

/* What the phone is told when its form is refused. Fixed texts: nothing the
 * phone typed is sent back. */
const char k_refused_zero[] = "The network was not joined: the form held a character that no network name "
                              "or password can hold.";
const char k_refused_name[] = "The network was not joined: a network name is 1 to 32 bytes long (a letter "
                              "outside A-Z takes two or more).";
const char k_refused_pass[] = "The network was not joined: a password is 8 to 63 characters long (a letter "
                              "outside A-Z counts as two or more), or empty for an open network.";
const char k_refused_join[] = "The network was not joined: the box could not set it up. Check the name and "
                              "the password and try again.";

/* A submitted form's fields, the password wiped when it goes. */
struct join_form {
    std::string name, pass;
    const char *refusal = nullptr; /* why no join is tried, for the phone */
    join_form() = default;
    join_form(const join_form &) = delete;
    join_form &operator=(const join_form &) = delete;
    ~join_form() { wipe(); }
    void wipe() { std::fill(pass.begin(), pass.end(), '\0'); }
    void clear()
    {
        wipe();
        name.clear();
        pass.clear();
        refusal = nullptr;
    }
};

/* Reads the form of a request line into f: false when the line holds no
 * whole form (it gets no answer). A form whose decoded fields no network
 * can hold is refused here, its reason logged and kept for the phone. */
bool take_form(const std::string &line, join_form *f)
{
    log_debug("get_string_form_buff\n");
    size_t s = line.find("ssid=");
    size_t p = line.find("&password=", s);
    if (p == std::string::npos)
        return false;
    std::string raw_name = between(line, s + 5, "&password=");
    std::string raw_pass = between(line, p + 10, " HTTP/1.1");
    f->name = decode_form(raw_name);
    f->pass = decode_form(raw_pass);
    std::fill(raw_pass.begin(), raw_pass.end(), '\0');
    log_debug("ssid before decode: %s\n", raw_name.c_str());
    log_debug("ssid after decode: %s\n", f->name.c_str());
    /* logged for the empty password of an open network too, which is not
     * refused: only 1 to 7 bytes are */
    if (f->pass.size() < 8)
        log_error("wifi password too short!\n");
    if (f->name.find('\0') != std::string::npos || f->pass.find('\0') != std::string::npos) {
        log_error("connect_wifi: refused, a zero byte in the form\n");
        f->refusal = k_refused_zero;
    } else if (const char *why = wifi_check_credentials(f->name.c_str(), f->pass.c_str())) {
        log_error("connect_wifi: refused, %s\n", why);
        f->refusal = f->name.empty() || f->name.size() > WIFI_MAX_NAME_BYTES ? k_refused_name : k_refused_pass;
    }
    return true;
}

/* Sends a page made in memory as an HTTP response. */
bool send_text(int client, const char *type, const std::string &body)
{
    char head[256];
    int n = snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-type:%s\r\nContent-Length:%zu\r\n\r\n", type,
                     body.size());
    return n > 0 && static_cast<size_t>(n) < sizeof head && send_all(client, head, static_cast<size_t>(n)) &&
           send_all(client, body.data(), body.size());
}

/* The answer to a form once its join has ended: after a failure the list
 * page again with the reason on it (the user may try again, the portal
 * runs on); after a success the page that says the box joins, then the
 * set-up network ends. */
void answer_join(int client, int joined, const char *refusal = nullptr)
{
    if (joined != 0) {
        std::string page = wifi_list_page(refusal ? refusal : k_refused_join);
        if (!page.empty())
            send_text(client, "text/html", page);
        return;
    }
    send_page(client, "text/html", WIFI_PAGE_CONNECTING);
    wifi_pause(1000);
    {
        std::lock_guard<std::mutex> lock(g_web_lock);
        if (g_web)
            g_web->submitted = 1;
    }
    run_argv({box_path(WIFI_AP_STOP_SCRIPT)});
    run_argv({box_path(WIFI_DOWN_SCRIPT)});
}

void handle_form(int client, const std::string &line)
{
    join_form form;
    if (!take_form(line, &form))
        return;
    const int joined = form.refusal ? -1 : connect_wifi(form.name.c_str(), form.pass.c_str());
    form.wipe();
    answer_join(client, joined, form.refusal);
}

} // namespace

int wifi_portal_passing_failures(void)
{
    return g_passing_failures.load();
}

void wifi_portal_set_scan_times(int share_ms, int renew_ms)
{
    g_scan_share_ms = share_ms;
    g_scan_renew_ms = renew_ms;
}

void wifi_portal_shutdown(void)
{
    std::lock_guard<std::mutex> lock(g_web_lock);
    shutdown_locked();
}

size_t wifi_dns_answer(const uint8_t *query, size_t len, uint8_t *out, size_t out_size)
{
    if (!query || !out || len < 12 || len >= 101)
        return 0;
    if (query[2] & 0x80)
        return 0; // an answer, not a query
    if (query[4] != 0 || query[5] != 1)
        return 0;
    size_t at = 12;
    size_t name_len = 0;
    for (;;) {
        if (at >= len)
            return 0;
        uint8_t label = query[at];
        if (label == 0) {
            at++;
            break;
        }
        if (label & 0xC0)
            return 0; // no pointers in a question
        name_len += label + 1u;
        if (name_len > 255)
            return 0;
        at += label + 1u;
    }
    if (at + 4 > len)
        return 0;
    size_t question_end = at + 4;
    size_t total = question_end + sizeof k_answer_record;
    if (out_size < total)
        return 0;
    memcpy(out, query, question_end);
    out[2] |= 0x80;
    out[6] = 0;
    out[7] = 1;
    out[8] = out[9] = out[10] = out[11] = 0; // an EDNS record of the query is not echoed
    memcpy(out + question_end, k_answer_record, sizeof k_answer_record);
    return total;
}

int wifi_parse_form(const char *request_line, std::string *ssid, std::string *password)
{
    std::string line = request_line ? request_line : "";
    size_t s = line.find("ssid=");
    if (s == std::string::npos)
        return -1;
    size_t p = line.find("&password=", s);
    if (p == std::string::npos)
        return -1;
    if (ssid)
        *ssid = decode_form(between(line, s + 5, "&password="));
    if (password)
        *password = decode_form(between(line, p + 10, " HTTP/1.1"));
    return 0;
}

int HTTP_ServerSendFile(int client, char *buf, const char *type, const char *path)
{
    log_debug("HTTP_ServerSendFile\n");
    FILE *fp = path ? fopen(path, "rbe") : nullptr;
    if (!fp) {
        log_error("cant not open the %s file\n", path ? path : "");
        return -1;
    }
    struct stat st {};
    fstat(fileno(fp), &st);
    int n = snprintf(buf, 1024, "HTTP/1.1 200 OK\r\nContent-type:%s\r\nContent-Length:%ld\r\n\r\n",
                     type ? type : "", static_cast<long>(st.st_size));
    if (n < 0 || n >= 1024 || !send_all(client, buf, static_cast<size_t>(n))) {
        fclose(fp);
        return -2;
    }
    for (;;) {
        size_t got = fread(buf, 1, 1024, fp);
        if (got > 0 && !send_all(client, buf, got)) {
            fclose(fp);
            return -3;
        }
        if (got < 1024 || wifi_stop.load())
            break;
    }
    fclose(fp);
    return 0;
}

std::string wifi_list_page(const char *notice)
{
    log_debug("generate_wifi_list\n");
    FILE *in = fopen(box_path(WIFI_PAGE_TEMPLATE).c_str(), "re");
    if (!in) {
        log_error("cant not open the wifi configure file\n");
        return "";
    }
    std::string page;
    wifi_info_t *info = get_wifi_info();
    char line[2048];
    while (fgets(line, sizeof line, in)) {
        const bool anchor = strstr(line, "<ul id=\"wifi_list\">") != nullptr;
        if (anchor && notice)
            page += "    <p class=\"refused\" role=\"alert\" style=\"color:#b00020;font-weight:bold\">" +
                    html_escape(notice) + "</p>\n";
        page += line;
        if (!anchor || !info)
            continue;
        for (int i = 0; i < info->scan_count; i++) {
            std::string name = wifi_unescape_name(info->scan[i].ssid).substr(0, WIFI_SSID_LEN - 1);
            page += "          <li>" + html_escape(name) + "<span>" + html_escape(info->scan[i].signal) +
                    "</span></li> \n";
        }
    }
    fclose(in);
    return page;
}

int generate_wifi_list(void)
{
    const std::string page = wifi_list_page(nullptr);
    if (page.empty())
        return -1;
    FILE *out = fopen(box_path(WIFI_PAGE_LIST).c_str(), "we");
    if (!out)
        return -1;
    const bool written = fwrite(page.data(), 1, page.size(), out) == page.size();
    return fclose(out) == 0 && written ? 0 : -1;
}

namespace {

using portal_clock = std::chrono::steady_clock;

/* A connection of the HTTP loop while its request comes. */
struct web_conn {
    int fd = -1;
    std::string head;            /* what arrived so far */
    portal_clock::time_point opened;
    portal_clock::time_point last; /* the last byte, or the accept */
    bool waiting = false;          /* not read: its request waits for a worker */
    bool joining = false;          /* the form waiting for its join */
};

enum class head_state { more, whole, gone, too_long };

/* Reads what has arrived on a connection, without waiting. The head is
 * whole at its blank line, or when the peer ended its side after sending
 * something (the request is then judged by what came). */
head_state read_head(web_conn &c)
{
    char buf[2048];
    for (;;) {
        const size_t room = k_head_max - c.head.size();
        ssize_t n = recv(c.fd, buf, std::min(sizeof buf, room), MSG_DONTWAIT);
        if (n > 0) {
            c.head.append(buf, static_cast<size_t>(n));
            c.last = portal_clock::now();
            if (c.head.find("\r\n\r\n") != std::string::npos || c.head.find("\n\n") != std::string::npos)
                return head_state::whole;
            if (c.head.size() >= k_head_max)
                return head_state::too_long;
            continue;
        }
        if (n == 0)
            return c.head.empty() ? head_state::gone : head_state::whole;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return head_state::more;
        printf("read web msg failed!\n");
        return head_state::gone;
    }
}

/* Reads away what the peer sent beyond its head (a body that came while
 * the request was answered): closed with unread bytes, the connection
 * would be reset and the answer could be lost on the peer's side. */
void discard_unread(int fd)
{
    char buf[2048];
    for (size_t total = 0; total < 16 * k_head_max;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
}

/* What a request asks for. Only its request line counts, its texts tested
 * in this order. */
enum class request_kind { list, icon, no_scan, page, form, other_get, none };

request_kind kind_of(const std::string &line)
{
    auto has = [&line](const char *text) { return line.find(text) != std::string::npos; };
    if (has("GET / HTTP/1.1") || has("POST /cgi-bin/luci HTTP/1.1"))
        return request_kind::list; /* a fresh list of networks */
    if (has("GET /favicon.ico HTTP/1.1"))
        return request_kind::icon;
    if (has("GET /configure_no_scan.html HTTP/1.1"))
        return request_kind::no_scan;
    if (has("GET /scan_configure_wifi.html HTTP/1.1"))
        return request_kind::page;
    if (has("ssid="))
        return request_kind::form;
    if (has("GET"))
        return request_kind::other_get;
    return request_kind::none;
}

std::string request_line(const std::string &request)
{
    return request.substr(0, request.find_first_of("\r\n"));
}

/* Answers a whole request in the caller's thread. */
void answer_request(int client, const std::string &request)
{
    log_debug("thread_work_func\n");
    const std::string line = request_line(request);
    switch (kind_of(line)) {
    case request_kind::list:
        scan_wifi();
        get_wifi_list_from_txt();
        generate_wifi_list();
        send_page(client, "text/html", WIFI_PAGE_LIST);
        break;
    case request_kind::icon:
        send_page(client, "image/x-icon", WIFI_PAGE_ICON);
        break;
    case request_kind::no_scan:
        send_page(client, "text/html", WIFI_PAGE_NO_SCAN);
        break;
    case request_kind::page:
        generate_wifi_list();
        send_page(client, "text/html", WIFI_PAGE_LIST);
        break;
    case request_kind::form:
        handle_form(client, line);
        break;
    case request_kind::other_get:
        send_page(client, "text/html", WIFI_PAGE_LIST);
        break;
    case request_kind::none:
        break;
    }
}

/* The list page made from the scan the loop took in last. */
void answer_from_scan(int client, const std::string &)
{
    log_debug("thread_work_func\n");
    send_page(client, "text/html", WIFI_PAGE_LIST);
}

/* Answers the connection's request (answer(client, request)) with the
 * connection open to a stop, reads away what else it sent and closes it:
 * true when a network was submitted. */
template <typename Answer>
bool serve(web_conn &c, Answer answer)
{
    {
        std::lock_guard<std::mutex> lock(g_web_lock);
        g_web->client_fd = c.fd;
        if (wifi_stop.load())
            shutdown(c.fd, SHUT_RDWR);
    }
    answer(c.fd, c.head);
    bool submitted;
    {
        std::lock_guard<std::mutex> lock(g_web_lock);
        g_web->client_fd = -1;
        submitted = g_web->submitted != 0;
    }
    discard_unread(c.fd);
    close(c.fd);
    c.fd = -1;
    return submitted;
}

bool serve(web_conn &c)
{
    return serve(c, answer_request);
}

/* The loop's scan: one worker at a time, off the loop's thread. */
struct portal_scan {
    std::thread worker;
    int wake_fd = -1;                 /* written by the worker when it is done */
    bool running = false;
    std::atomic<bool> done{false};    /* the worker's scan has ended */
    std::atomic<bool> cancel{false};  /* the loop ends: the worker stops early */
    std::string file;                 /* where the worker writes the results (removed
                                       * before it starts: there only when written) */
    bool have_result = false;
    portal_clock::time_point result_at;
};

void scan_work(portal_scan *scan)
{
    log_debug("scan_wifi\n");
    wifi_scan_into(scan->file, &scan->cancel);
    scan->done = true;
    const uint64_t one = 1;
    ssize_t n = write(scan->wake_fd, &one, sizeof one);
    (void)n;
}

void start_scan(portal_scan &scan)
{
    if (scan.running)
        return;
    scan.running = true;
    scan.done = false;
    unlink(scan.file.c_str());
    try {
        scan.worker = std::thread(scan_work, &scan);
    } catch (const std::system_error &) {
        log_error("web scan: no thread, scanning in the loop\n");
        scan_work(&scan);
    }
}

/* Takes a finished scan in as scan_wifi would have left it (the list file
 * holds the results, or is gone when none came), fills the table and makes
 * the list page again, then answers every list request that waited for it. */
void finish_scan(portal_scan &scan, std::vector<web_conn> &conns)
{
    uint64_t n;
    while (scan.wake_fd >= 0 && read(scan.wake_fd, &n, sizeof n) > 0) {
    }
    if (scan.worker.joinable())
        scan.worker.join();
    scan.running = false;
    const std::string list = box_path(WIFI_LIST_FILE);
    if (rename(scan.file.c_str(), list.c_str()) != 0)
        unlink(list.c_str()); /* the scan wrote no results */
    unlink(box_path(WIFI_PAGE_LIST).c_str());
    get_wifi_list_from_txt();
    generate_wifi_list();
    scan.have_result = true;
    scan.result_at = portal_clock::now();
    for (web_conn &c : conns)
        if (c.waiting && !c.joining && c.fd >= 0 && !wifi_stop.load())
            serve(c, answer_from_scan);
}

/* A whole list request: answered at once from a result young enough to
 * share (renewed in the background once it is getting old), else it waits
 * for the scan that runs or is started now. */
void list_request(portal_scan &scan, web_conn &c)
{
    const auto now = portal_clock::now();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - scan.result_at).count();
    if (scan.have_result && age < g_scan_share_ms.load()) {
        if (age >= g_scan_renew_ms.load())
            start_scan(scan);
        serve(c, answer_from_scan);
        return;
    }
    start_scan(scan);
    c.waiting = true;
}

void end_scan(portal_scan &scan)
{
    scan.cancel = true;
    if (scan.worker.joinable())
        scan.worker.join();
    if (!scan.file.empty())
        unlink(scan.file.c_str());
    if (scan.wake_fd >= 0)
        close(scan.wake_fd);
}

/* The loop's join: one at a time, off the loop's thread, the form's
 * connection kept until it ends. */
struct portal_join {
    std::thread worker;
    int wake_fd = -1;              /* the loop's, written when the join is done */
    bool running = false;
    std::atomic<bool> done{false};
    int result = -1;               /* the worker's, read once done */
    int client = -1;               /* the form's connection */
    join_form form;
    bool hidden = false;
};

void join_work(portal_join *join)
{
    join->result = wifi_join(join->form.name.c_str(), join->form.pass.c_str(), join->hidden);
    join->form.wipe();
    join->done = true;
    const uint64_t one = 1;
    ssize_t n = write(join->wake_fd, &one, sizeof one);
    (void)n;
}

/* A whole form: its join starts beside the loop, and the connection waits
 * for it. While a join runs, a form gets the page that says the box joins
 * a network. true when a network was submitted. */
bool form_request(portal_join &join, web_conn &c)
{
    if (join.running) {
        log_info("web form while a join runs: answered with the joining page\n");
        return serve(c, [](int client, const std::string &) { send_page(client, "text/html", WIFI_PAGE_CONNECTING); });
    }
    join.form.clear();
    if (!take_form(request_line(c.head), &join.form))
        return serve(c, [](int, const std::string &) {}); /* not a whole form: no answer */
    if (const char *refusal = join.form.refusal)
        return serve(c, [refusal](int client, const std::string &) { answer_join(client, -1, refusal); });
    // the scan results are read here, in the loop that takes new ones in
    join.hidden = !wifi_name_scanned(join.form.name);
    join.running = true;
    join.done = false;
    join.client = c.fd;
    c.waiting = c.joining = true;
    try {
        join.worker = std::thread(join_work, &join);
    } catch (const std::system_error &) {
        log_error("web join: no thread, joining in the loop\n");
        join_work(&join);
    }
    return false;
}

/* Takes a finished join in: its form's connection gets the answer. true
 * when a network was submitted. */
bool finish_join(portal_join &join, std::vector<web_conn> &conns)
{
    uint64_t n;
    while (join.wake_fd >= 0 && read(join.wake_fd, &n, sizeof n) > 0) {
    }
    if (join.worker.joinable())
        join.worker.join();
    join.running = false;
    const int joined = join.result;
    for (web_conn &c : conns)
        if (c.joining && c.fd == join.client)
            return serve(c, [joined](int client, const std::string &) { answer_join(client, joined); });
    return false;
}

void end_join(portal_join &join)
{
    if (join.worker.joinable())
        join.worker.join();
}

/* A moment's rest of the portal's loop after running out of descriptors
 * or memory. */
void rest_a_moment()
{
    g_passing_failures++;
    std::this_thread::sleep_for(std::chrono::milliseconds(k_rest_ms));
}

/* Takes a new connection; at the limit the one idle longest is closed
 * first (never a form waiting for its join). Out of descriptors or memory
 * for the moment, it reports that once (`short_of_room` until a connection
 * is taken again) and rests. false when accepting failed for good. */
bool take_connection(int fd, std::vector<web_conn> &conns, bool &short_of_room)
{
    struct sockaddr_in peer {};
    socklen_t peer_len = sizeof peer;
    int client = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS)) {
        if (!short_of_room)
            log_error("web client not accepted: %s; trying again\n", strerror(errno));
        short_of_room = true;
        rest_a_moment();
        return true;
    }
    if (client < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
    short_of_room = false;
    if (conns.size() >= k_max_connections) {
        auto idle = std::min_element(conns.begin(), conns.end(), [](const web_conn &a, const web_conn &b) {
            return a.joining != b.joining ? b.joining : a.last < b.last;
        });
        log_info("web clients: %zu open, the one idle longest is closed\n", conns.size());
        close(idle->fd);
        conns.erase(idle);
    }
    struct timeval tv = {static_cast<time_t>(k_client_timeout.count()), 0};
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    log_debug("web client ip:%s\n", ip);
    log_debug("web client port:%d\n", ntohs(peer.sin_port));
    const auto now = portal_clock::now();
    conns.push_back({client, std::string(), now, now});
    return true;
}

/* The HTTP loop over the listening socket fd: true when it ended after a
 * submitted network, false on a stop or when accepting failed. */
bool serve_connections(int fd)
{
    std::vector<web_conn> conns;
    std::vector<struct pollfd> fds;
    portal_scan scan;
    scan.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    scan.file = box_path(WIFI_LIST_FILE) + ".scanning";
    portal_join join;
    join.wake_fd = scan.wake_fd;
    bool submitted = false;
    bool wait_failing = false;
    bool short_of_room = false;
    while (!submitted && !wifi_stop.load()) {
        if (fd < 0) {
            log_error("link client failed!\n"); // no server socket
            break;
        }
        auto now = portal_clock::now();
        auto wait = std::chrono::milliseconds(k_poll_step_ms);
        fds.assign(1, {fd, POLLIN, 0});
        fds.push_back({scan.wake_fd, POLLIN, 0});
        for (const auto &c : conns) {
            fds.push_back({c.fd, static_cast<short>(c.waiting ? 0 : POLLIN), 0});
            if (c.waiting)
                continue;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(c.opened + k_client_timeout - now);
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            /* Out of memory, or more to wait on than the process may open,
             * for the moment: the portal rests and waits again. */
            if (!wait_failing)
                log_error("web clients' wait failed: %s; trying again\n", strerror(errno));
            wait_failing = true;
            rest_a_moment();
            continue;
        }
        wait_failing = false;
        if (wifi_stop.load())
            break;
        /* done also without the wake (no eventfd: the loop's poll step) */
        if (scan.running && scan.done.load())
            finish_scan(scan, conns);
        if (join.running && join.done.load())
            submitted = finish_join(join, conns);
        for (size_t i = 0; i < conns.size() && !submitted; i++) {
            web_conn &c = conns[i];
            if (c.fd < 0 || c.waiting || fds[i + 2].revents == 0)
                continue;
            const head_state st = read_head(c);
            if (st == head_state::more)
                continue;
            const request_kind kind = st == head_state::whole ? kind_of(request_line(c.head)) : request_kind::none;
            if (st == head_state::whole && kind == request_kind::list) {
                list_request(scan, c);
                continue;
            }
            if (st == head_state::whole && kind == request_kind::form) {
                submitted = form_request(join, c);
                continue;
            }
            if (st == head_state::whole) {
                submitted = serve(c);
                continue;
            }
            if (st == head_state::too_long)
                log_error("web request head over %zu bytes: closed\n", k_head_max);
            close(c.fd);
            c.fd = -1;
        }
        now = portal_clock::now();
        for (auto &c : conns) {
            if (c.fd >= 0 && !c.waiting && now - c.opened >= k_client_timeout) {
                log_debug("web client sent no whole request in time: closed\n");
                close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(conns, [](const web_conn &c) { return c.fd < 0; });
        if (submitted || wifi_stop.load())
            break;
        if (fds[0].revents != 0 && !take_connection(fd, conns, short_of_room)) {
            log_error("link client failed!\n");
            break;
        }
    }
    for (const auto &c : conns)
        close(c.fd);
    end_join(join);
    end_scan(scan);
    return submitted;
}

} // namespace

int thread_work_func(int client)
{
    const auto now = portal_clock::now();
    web_conn c{client, std::string(), now, now};
    head_state st = head_state::more;
    while (st == head_state::more && !wifi_stop.load()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.opened + k_client_timeout -
                                                                 portal_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {client, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), k_poll_step_ms))) > 0)
            st = read_head(c);
    }
    if (st == head_state::whole)
        answer_request(client, c.head);
    return 0;
}

void configure_wifi_by_web(void)
{
    log_debug("configure_wifi_by_web\n");
    {
        std::lock_guard<std::mutex> lock(g_web_lock);
        if (g_web) {
            log_error("configure_wifi_by_web: a portal runs already\n");
            return;
        }
        g_web = new wifi_web_t;
        g_web->owner = std::this_thread::get_id();
        try {
            g_web->dns = std::thread(dns_server);
        } catch (const std::system_error &) {
            log_error("Failed to pthread_create http_server!\n");
        }
    }

    log_debug("http_server\n");
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(WIFI_HTTP_PORT);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // not listened on: an unbound socket would listen on any port
            log_error("server:bind port failed!\n");
            close(fd);
            fd = -1;
        } else {
            listen(fd, 20);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_web_lock);
        g_web->http_fd = fd;
        if (wifi_stop.load())
            shutdown_locked();
    }

    const bool ended_normally = serve_connections(fd);
    if (ended_normally || wifi_stop.load()) {
        std::lock_guard<std::mutex> lock(g_web_lock);
        g_web->submitted = 1;
    }
    log_debug("end configure_wifi_by_web\n");
}

void close_configure_wifi_by_web(void)
{
    std::unique_lock<std::mutex> lock(g_web_lock);
    if (!g_web)
        return;
    if (g_web->owner != std::this_thread::get_id()) {
        // another thread's portal: it is told to end, and frees itself
        wifi_stop.store(1);
        shutdown_locked();
        return;
    }
    g_web->closing.store(true);
    shutdown_locked();
    std::thread dns = std::move(g_web->dns);
    lock.unlock();
    if (dns.joinable())
        dns.join();
    lock.lock();
    if (g_web->http_fd >= 0)
        close(g_web->http_fd);
    if (g_web->dns_fd >= 0)
        close(g_web->dns_fd);
    delete g_web;
    g_web = nullptr;
}
