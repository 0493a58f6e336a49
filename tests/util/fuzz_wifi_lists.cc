/*
 * fuzz_wifi_lists.cc - wpa_cli output of any bytes through the scan-table
 * and saved-list readers and the name decoder: at most 100 entries, every
 * text terminated within its field, strongest first, names unique, and a
 * decoded name never longer than its printed form.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wifi_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    auto *info = static_cast<wifi_info_t *>(calloc(1, sizeof(wifi_info_t)));
    wifi_parse_scan_text(text.c_str(), info);
    if (info->scan_count < 0 || info->scan_count > WIFI_MAX_ENTRIES)
        abort();
    for (int i = 0; i < info->scan_count; i++) {
        const wifi_scan_entry_t &e = info->scan[i];
        if (!memchr(e.ssid, 0, sizeof e.ssid) || !memchr(e.bssid, 0, sizeof e.bssid) ||
            !memchr(e.signal, 0, sizeof e.signal) || e.ssid[0] == '\0')
            abort();
        if (i > 0 && atoi(info->scan[i - 1].signal) < atoi(e.signal))
            abort();
        for (int j = 0; j < i; j++)
            if (strcmp(info->scan[j].ssid, e.ssid) == 0)
                abort();
        if (wifi_unescape_name(e.ssid).size() > strlen(e.ssid))
            abort();
    }
    int n = wifi_parse_list_network(text.c_str(), info);
    if (n < 0 || n > WIFI_MAX_ENTRIES)
        abort();
    for (int i = 0; i < n; i++)
        if (!memchr(info->saved[i].ssid, 0, sizeof info->saved[i].ssid))
            abort();
    if (wifi_unescape_name(text.c_str()).size() > strlen(text.c_str()))
        abort();
    free(info);
    return 0;
}
