/*
 * net_util.cc - the box's network identity read from the route table, the
 * MAC address files and a name lookup. Nothing here logs: the callers poll
 * these while the network comes up, and a failure is an ordinary answer.
 */
#include "net_util.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "box.h"
#include "peer_table.h"
#include "util.h"

namespace {

/* The commands print one interface name (at most 15 characters) or one
 * address a line, far below this. */
const size_t k_route_line_max = 64;

/* The last output line of a command without its line end; false when the
 * command cannot be run or prints nothing. */
bool last_output_line(const std::string &cmd, std::string &out)
{
    struct last_line {
        std::string text;
        bool any = false;
    } last;
    int status = popen_read_lines(
        cmd.c_str(), k_route_line_max,
        [](const char *line, void *arg) -> int {
            auto *l = static_cast<last_line *>(arg);
            l->text = line;
            l->any = true;
            return 0;
        },
        &last);
    if (status == -1 || !last.any)
        return false;
    out = last.text;
    return true;
}

/* The default route's address without its line end. */
bool default_route_address(std::string &addr)
{
    std::string iface;
    if (!last_output_line("ip route | grep default | awk '{print $5}'", iface))
        return false;
    if (iface != NET_IFACE_WLAN && iface != NET_IFACE_ETH)
        return false;
    // The interface is one of the two fixed names above, so it needs no quoting.
    std::string cmd = "ip route | grep " + iface + " | tail -1 |awk '{print $7}'";
    return last_output_line(cmd, addr);
}

bool is_octet_text(const std::string &field)
{
    if (field.empty() || field.size() > 3)
        return false;
    for (char c : field)
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* The last line of a file; false when it cannot be read. */
bool read_last_line(const char *abs_path, std::string &out)
{
    std::string path = box_path(abs_path);
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp)
        return false;
    std::string line;
    bool any = false;
    char buf[256];
    bool at_line_start = true;
    while (fgets(buf, sizeof buf, fp)) {
        if (at_line_start) {
            line.clear();
            any = true;
        }
        line += buf;
        at_line_start = !line.empty() && line.back() == '\n';
    }
    fclose(fp);
    if (!any)
        return false;
    out = line;
    return true;
}

std::string without_chars(const std::string &text, const char *drop)
{
    std::string out;
    for (char c : text)
        if (!strchr(drop, c))
            out += c;
    return out;
}

const char k_blanks[] = " \t\r\n";
const char k_blanks_colons[] = " \t\r\n:";

/* A new zeroed MAC_TEXT_LEN text holding at most its size - 1 characters. */
char *new_mac_text(const std::string &text)
{
    char *out = static_cast<char *>(calloc(MAC_TEXT_LEN, 1));
    if (out)
        snprintf(out, MAC_TEXT_LEN, "%s", text.c_str());
    return out;
}

/* The last line of the MAC file without blanks and line ends; "" when the
 * file cannot be read. */
std::string mac_file_line()
{
    std::string line;
    if (!read_last_line(MAC_ADDR_FILE, line))
        return "";
    return without_chars(line, k_blanks);
}

}  // namespace

int get_default_route_ip(char *dst)
{
    std::string addr;
    if (!dst || !default_route_address(addr))
        return -1;
    // Callers receive the address as the route table printed it, line end
    // included; they test it as text.
    snprintf(dst, IP_TEXT_LEN, "%s\n", addr.c_str());
    return 0;
}

int same_ip_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b)
{
    // One check of "the same peer" for the whole firmware: the accounting
    // of peers' own.
    const tq58::PeerKey ka = tq58::peer_key(*a);
    return ka.family != AF_UNSPEC && ka == tq58::peer_key(*b);
}

int ipv4_subnet_broadcast(unsigned int address, unsigned int network, unsigned int mask)
{
    const uint32_t host = ~static_cast<uint32_t>(mask);
    return host > 1 && (address & mask) == (network & mask) && ((address & host) == host || (address & host) == 0);
}

int is_ip_text_usable(const char *ip)
{
    if (!ip || strlen(ip) < 7)
        return 0;
    for (const char *bad : {"169.254", "255.255.255.255", "0.0.0.0"})
        if (strstr(ip, bad))
            return 0;
    return 1;
}

int is_ip_usable(void)
{
    char ip[IP_TEXT_LEN] = {0};
    if (get_default_route_ip(ip) != 0)
        return -1;
    return is_ip_text_usable(ip) ? 1 : -1;
}

int get_ip_suffix(char *text)
{
    std::string addr;
    if (!text || !default_route_address(addr))
        return -1;
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t dot = addr.find('.', from);
        parts.push_back(addr.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    if (parts.size() < 4)
        return -1;
    // Callers hand in small fixed buffers sized for "255-255": anything but
    // two octets would run past them.
    if (!is_octet_text(parts[2]) || !is_octet_text(parts[3]))
        return -1;
    strcat(text, (parts[2] + "-" + parts[3]).c_str());
    return 0;
}

char *get_mac_from_file(void)
{
    return new_mac_text(mac_file_line().substr(0, 17));
}

char *get_mac_compact(void)
{
    return new_mac_text(without_chars(mac_file_line().substr(0, 17), ":"));
}

char *get_mac_tail(void)
{
    std::string line = mac_file_line();
    std::string tail = line.size() > 9 ? line.substr(9, 8) : "";
    return new_mac_text(without_chars(tail, ":"));
}

int get_wlan0_mac(char *dst)
{
    if (!dst)
        return 0;
    std::string path = box_path(WLAN0_ADDR_FILE);
    FILE *fp = fopen(path.c_str(), "re");
    if (!fp)
        return 0;
    char buf[18] = {0};
    size_t n = fread(buf, 1, 17, fp);
    fclose(fp);
    std::string mac = without_chars(std::string(buf, n), k_blanks_colons);
    memcpy(dst, mac.c_str(), mac.size() + 1);
    return 0;
}

int check_dns(void)
{
    struct lookup {
        bool named = false;
    } l;
    std::string cmd = std::string("nslookup ") + shell_quote(DNS_CHECK_HOST);
    int status = popen_read_lines(
        cmd.c_str(), 256,
        [](const char *line, void *arg) -> int {
            if (strstr(line, DNS_CHECK_HOST))
                static_cast<lookup *>(arg)->named = true;
            return 0;
        },
        &l);
    if (status == -1)
        return -1;
    // A failed lookup names the host too ("can't find www.example.com"); only
    // a lookup that ended well counts.
    return (l.named && status == 0) ? 1 : 0;
}
