/*
 * test_env.cc - what every test binary sets up before its first test: the
 * stand-in tools first on PATH (also when a binary is started by hand), the
 * folder of the build's ALSA plugins for the test configuration, and broken
 * pipes reported as errors rather than signals, as in the daemons.
 */
#include <csignal>
#include <cstdlib>
#include <string>

#include "box_root.h"

namespace {
struct TestEnv {
    TestEnv()
    {
        std::signal(SIGPIPE, SIG_IGN);
        std::string bin = source_path("tests/bin");
        const char *path = std::getenv("PATH");
        std::string cur = path ? path : "/usr/bin:/bin";
        if (cur.rfind(bin + ":", 0) != 0)
            setenv("PATH", (bin + ":" + cur).c_str(), 1);
        setenv("TQ58_BOARD", "sim", 0);
        setenv("TQ58_ALSA_PLUGINS", TQ58_BINARY_ROOT "/tests/alsa", 0);
    }
};
TestEnv g_test_env;
}
