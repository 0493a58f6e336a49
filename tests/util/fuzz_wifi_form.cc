/*
 * fuzz_wifi_form.cc - request lines of any bytes through the portal's form
 * reader: a form is found only with "ssid=" and "&password=", and each of
 * its decoded fields is no longer than the line it came from.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wifi_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string line(reinterpret_cast<const char *>(data), size);
    std::string ssid = "x", pass = "y";
    int r = wifi_parse_form(line.c_str(), &ssid, &pass);
    const std::string text = line.c_str(); // what a C string of it holds
    if (r == 0) {
        if (text.find("ssid=") == std::string::npos || text.find("&password=") == std::string::npos)
            abort();
        if (ssid.size() > text.size() || pass.size() > text.size())
            abort();
    } else if (r != -1) {
        abort();
    }
    // the same line through the credential check never crashes
    wifi_check_credentials(ssid.c_str(), pass.c_str());
    return 0;
}
