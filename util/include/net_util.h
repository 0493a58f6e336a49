/*
 * net_util.h - the box's own network identity: the address of the interface
 * that carries the default route and whether it is usable, its short suffix
 * for device names and the panel, the MAC address in its several forms, and
 * a name-resolution test.
 *
 * Everything is read from the system (`ip route`, `nslookup`, files); every
 * operation reports failure through its result only and logs nothing.
 */
#ifndef TQ58_NET_UTIL_H
#define TQ58_NET_UTIL_H

/* The interfaces of the board that may carry the default route. */
#define NET_IFACE_ETH "eth1"
#define NET_IFACE_WLAN "wlan0"

/* Size of the address text of get_default_route_ip (terminator included). */
#define IP_TEXT_LEN 20
/* Size of the texts made by the MAC readers (terminator included). */
#define MAC_TEXT_LEN 20

#define MAC_ADDR_FILE "/usr/data/macaddr.txt"
#define WLAN0_ADDR_FILE "/sys/class/net/wlan0/address"

/* The public host that check_dns resolves: reserved for documentation and
 * examples, so it stays registered and resolvable for the life of a box. */
#define DNS_CHECK_HOST "www.example.com"

/* The address of the default route's interface as the route table prints it,
 * line end included ("198.51.100.23\n"), into dst (IP_TEXT_LEN bytes).
 * 0, or -1 when there is no default route, it goes through an interface other
 * than eth1 and wlan0, or no address can be read for it. */
int get_default_route_ip(char *dst);

struct sockaddr_storage;
/* 1 when both are the same peer as the accounting of peers has it
 * (peer_table.h): the same IPv4 or the same IPv6 address, ports and scopes
 * aside, an IPv4-mapped IPv6 address being its IPv4 address and every
 * loopback address one; else 0. */
int same_ip_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b);

/* 1 when the IPv4 address (host byte order) is a broadcast address of the
 * network of `network` and `mask`: its host part all ones, or all zeros
 * (the old form), in a network of more than two addresses (a /31 or /32
 * has none); else 0. Such an address reaches every host of the network:
 * nothing sent on a peer's word may go there. */
int ipv4_subnet_broadcast(unsigned int address, unsigned int network, unsigned int mask);

/* 1 when an address text may be used: at least 7 characters and none of
 * "169.254", "255.255.255.255" and "0.0.0.0"; else 0. */
int is_ip_text_usable(const char *ip);

/* 1 when get_default_route_ip succeeds with a usable address, else -1. */
int is_ip_usable(void);

/* Appends the third octet of the default-route address, "-" and its fourth
 * octet to text ("100-23" for x.y.100.23): at most 7 characters and the
 * terminator past the text's end. 0, or -1 (text unchanged) without such an
 * address. */
int get_ip_suffix(char *text);

/* New texts of MAC_TEXT_LEN bytes made from the last line of MAC_ADDR_FILE
 * without blanks and line ends (the caller frees them with free_and_null):
 * its first 17 characters; the same without ":"; characters 9 to 16 (counted
 * from 0) without ":" - the last three octets. Empty texts when the file
 * cannot be read; null only when memory runs out. */
char *get_mac_from_file(void);
char *get_mac_compact(void);
char *get_mac_tail(void);

/* The first 17 characters of WLAN0_ADDR_FILE without blanks, line ends and
 * ":" into dst, which the caller has cleared (at least 18 bytes); dst is left
 * alone when the file cannot be read. Always 0. */
int get_wlan0_mac(char *dst);

/* Resolves DNS_CHECK_HOST with "nslookup": 1 when the lookup succeeded and a
 * line of its output names the host, 0 when not, -1 when the command cannot
 * be run. */
int check_dns(void);

#endif
