/*
 * sn_nb.h - factory provisioning over the USB gadget serial port
 * "/dev/ttyGS0": a factory PC reads the box's serial number and stores it
 * together with a second factory code, the "nb" code.
 *
 * One request per line (at most 127 characters), one 128-byte reply each
 * (the text, then NUL bytes):
 *   "GET"                        -> "TQ58-<serial number>-00:00:00:00:00:00"
 *   "<prefix>-<sn>-<nb>[-<more>]" -> stores both, "TQ58-success"
 *   anything else                -> "TQ58-fail"
 * The serial number and the code must be printable and fit the reply
 * record (at most SN_NB_MAX_LEN characters); each file is replaced whole.
 */
#ifndef TQ58_SN_NB_H
#define TQ58_SN_NB_H

#define SN_NB_TTY "/dev/ttyGS0"
#define SN_FILE "/usr/data/zuvo/sn.txt"
#define NB_FILE "/usr/data/zuvo/nb.txt"
#define SN_NB_RECORD_LEN 128
/* What the "GET" reply can carry between "TQ58-" and the MAC field. */
#define SN_NB_MAX_LEN (SN_NB_RECORD_LEN - 1 - 5 - 18)

/* Starts the line service thread. 0, or the thread error (logged). A
 * service that is already running is left as it is. */
int sys_sn_nb_code_thread_start(void);
/* Stops the service and waits for its thread (within one pass). 0. */
int sys_sn_nb_code_thread_stop(void);

/* Clears buf (n bytes) and reads up to n - 1 bytes of sn.txt into it, so
 * that it stays a terminated text: the bytes read, or -1 when the file
 * cannot be opened. */
int read_sn(char *buf, int n);
/* The same for nb.txt. */
int read_nb(char *buf, int n);

/* The thread body of the line service. */
void *sys_sn_nb_code_thread(void *arg);

#endif
