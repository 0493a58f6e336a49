/*
 * wifi_test_env.h - a Wi-Fi interface for tests: a veth link named wlan0 in
 * the test's own namespaces, a tmpfs on /run for wpa_supplicant's control
 * socket, and the stand-in effects that start the real wpa_supplicant (with
 * "-D wired" added) and pass wpa_cli through to the real one. A wired link
 * cannot scan, so "scan" answers OK and "scan_result" a fixture text in
 * wpa_cli's printed form.
 */
#ifndef TQ58_WIFI_TEST_ENV_H
#define TQ58_WIFI_TEST_ENV_H

#include <string>
#include <vector>

#include "box_root.h"

/* The bytes as wpa_cli prints a name: \" \\ \e \n \r \t, printable ASCII as
 * it is, every other byte \xNN. */
std::string wpa_printed(const std::string &bytes);
std::string hex_text(const std::string &bytes);

/* Runs a program with arguments (no shell, arguments not logged): its
 * output, "" when it failed. */
std::string output_of(const std::vector<std::string> &args);

class WifiEnv {
public:
    /* Mounts the tmpfs on /run and adds the veth pair (once per process),
     * lays out the box's network files and the effects. */
    explicit WifiEnv(const BoxRoot &box);
    ~WifiEnv();

    /* Starts wpa_supplicant as the box does (umask 077) on the box's
     * configuration; true once its control socket answers. */
    bool start_supplicant();
    void stop_supplicant();
    /* The scan results that "wpa_cli scan_result" prints. */
    void set_scan_results(const std::string &text);
    /* The real wpa_cli on wlan0. */
    std::string wpa_cli(const std::vector<std::string> &args) const;

    /* The clients' side of the set-up network (once per process): the
     * network namespace "B" holding the veth's other end as 192.168.1.2;
     * the box side gets 192.168.1.1 from the access-point script's effect,
     * laid out here. */
    void add_client_namespace();
    /* A program run in "B" (arguments kept out of the log): its output,
     * also when it failed; *status its wait status. */
    static std::string in_client(std::vector<std::string> args, int *status = nullptr);

private:
    const BoxRoot &box_;
};

#endif
