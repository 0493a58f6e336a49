/*
 * wall_settings.h - the settings of the tests' hostile stand-in for the
 * script host (walled_hostile_host): NAME=value lines in a file it reads
 * at its start, named in this process's environment once, before any
 * thread runs (the daemon's threads read the environment at every spawn).
 * Header-only; one file for each test process.
 */
#ifndef TQ58_TESTS_WALL_SETTINGS_H
#define TQ58_TESTS_WALL_SETTINGS_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace klot_test {

struct WallSettingsFile {
    WallSettingsFile()
    {
        char name[] = "/tmp/klot-walls-settings-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
        named = fd >= 0 && setenv("KLOT_WALL_SETTINGS", name, 1) == 0;
    }
    ~WallSettingsFile() { unlink(path.c_str()); }
    std::string path;
    bool named = false;
};
inline const WallSettingsFile k_wall_settings;

/* NAME=value lines for the next hosts; none clears them. */
inline void wall_settings(const std::vector<std::pair<std::string, std::string>> &settings)
{
    const std::string part = k_wall_settings.path + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        for (const auto &[name, value] : settings)
            out << name << '=' << value << '\n';
    }
    std::rename(part.c_str(), k_wall_settings.path.c_str());
}

} // namespace klot_test

#endif
