/*
 * bt_peer_registry.h - the Bluetooth peers of the box as a Bluetooth source
 * (headphones, speakers): scanning and discovery, lists of all, paired and
 * connected devices, pairing, connecting, disconnecting and removing, and
 * the source's rate, width, codec and LDAC quality. They drive the stack
 * with bluetoothctl and bluealsa, keep what they learn in the peer table
 * (bluetooth_db.h) and answer with "a6b.." command texts on "/ui".
 *
 * No request or menu reaches these operations yet; they run on the caller's
 * thread one at a time, apart from the scan and discovery threads. Every
 * address and quality is checked before it is used and reaches a program
 * as one argument, never through a shell.
 */
#ifndef TQ58_BT_PEER_REGISTRY_H
#define TQ58_BT_PEER_REGISTRY_H

#include "bluetooth_db.h"

/* Selects the Bluetooth output, restarts the stack as a source, creates
 * the table's state, sets the output's rate range and sends "a648000C0001". */
int start_bt_source_mode(void);

/* Starts a scan ("bluetoothctl scan on") on a thread: 0, or -1. */
int start_bt_scan(int seconds);
/* Starts the discovery thread: 60 s of passes that report the devices not
 * yet known as "a6b7" pages and store them. 0, or -1 when one runs already
 * or it cannot be started. */
int start_bt_discovery(void);
/* Ends a running discovery early and joins it and the scan thread. */
void stop_bt_discovery(void);
/* One discovery over a known list (count in and out of the caller's copy):
 * 0 after 60 s, -1 when a listing or a page fails. */
int bt_device_discovery(bt_device_t *known, int *count);

/* After 15 s of scanning: forgets the seen-only rows no longer listed,
 * appends the listed devices to paired_devices (count in and out, at most
 * MAX_DEVICES) and stores the new ones: 0 or -1. */
int search_and_update_devices(bt_device_t *paired_devices, int *count);

/* The listings as "a6b7", "a6b8", "a6b9" pages: 1 when the listing cannot
 * run, else 0. */
int send_bt_all_devices(void);
int send_bt_paired_devices(void);
int send_bt_connected_devices(void);

/* Source changes for the first connected device: "a6b1" / "a6b2" with 1
 * done or 0 failed, "a6b3" / "a6b4". -1 and no answer without a connected
 * device or for an invalid address. */
int change_bt_source_rate(int rate, const char *addr);
int change_bt_source_bits(int bits, const char *addr);
int change_bt_source_codec(const char *codec, const char *quality, const char *addr);
int change_bt_ldac_quality(const char *quality, const char *addr);

/* Peer actions; the ID is not looked at except by the disconnect. */
int bt_connect_device(int id, const char *addr);    /* "a6bd" */
int bt_pair_device(int id, const char *addr);       /* "a6bf" */
int bt_disconnect_device(int id, const char *addr); /* the command's status */
int bt_remove_device(int id, const char *addr);     /* the command's status */

/* From "bluetoothctl info ADDR": 2 connected, 1 paired, 0 neither. */
int get_bt_device_state(const char *addr);
/* 2 connected, 1 not, 0 when the info cannot be read. */
int get_bt_connected_state(const char *addr);
/* The first address of a listing ("bluetoothctl devices Connected") into
 * out (18 bytes): 0 or -1. */
int get_first_bt_address(const char *listing, char *out);

/* A listing into list (count in and out): 0 or -1. */
int parse_bt_device_list(const char *listing, bt_device_t *list, int *count);
int get_all_bt_devices(bt_device_t *list, int *count);
/* The found devices whose address the known list lacks, in order. */
int collect_new_bt_devices(const bt_device_t *known, int known_count, const bt_device_t *found,
                           int found_count, bt_device_t *out, int *out_count);
/* Appends the found devices the list lacks while it has fewer than max. */
int merge_new_bt_devices(bt_device_t *list, int *count, const bt_device_t *found,
                         int found_count, int max);
/* 1 when the counts differ or an address of b is missing in a, else 0. */
int bt_device_lists_differ(const bt_device_t *a, int a_count, const bt_device_t *b,
                           int b_count);
void print_bt_devices(const bt_device_t *list, int count);
void bt_registry_nop(void);

/* Sends list as pages of code (each at most 979 characters), the devices'
 * "id" counting on from first_id across the pages: 0 or -1. */
int send_bt_device_list(const char *code, const bt_device_t *list, int count, int first_id = 1);
/* Sends code with arg and {"addr": addr}: 0 or -1. */
int send_bt_addr_reply(const char *code, int arg, const char *addr);

#endif
