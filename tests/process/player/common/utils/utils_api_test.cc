/*
 * utils_api_test.cc - the memory check before a local track starts, on the
 * box root's /proc/meminfo: the page caches are dropped only when free
 * memory is short, nothing plays and the mode allows it; a reading that
 * cannot be had drops nothing and ends nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "box_root.h"
#include "player_output.h"
#include "utils_api.h"

namespace {

struct MemCase {
    const char *what;
    const char *meminfo; /* null: no file */
    int status;
    int mode;
    long reading;
    bool drops;
};

class MemoryCheck : public ::testing::TestWithParam<MemCase> {};

TEST_P(MemoryCheck, DropsTheCachesOnlyWhenShortAndIdle)
{
    const MemCase &c = GetParam();
    BoxRoot box;
    if (c.meminfo)
        box.write("/proc/meminfo", c.meminfo);
    box.write("/proc/sys/vm/drop_caches", "");
    init_player_output();
    set_player_status(c.status);
    EXPECT_EQ(get_mem_free_kb(), c.reading) << c.what;
    check_memory_drop_cache(c.mode);
    EXPECT_EQ(box.read("/proc/sys/vm/drop_caches"), c.drops ? "1" : "") << c.what;
    uninit_player_output();
}

INSTANTIATE_TEST_SUITE_P(
    Readings, MemoryCheck,
    ::testing::Values(
        MemCase{"no /proc/meminfo", nullptr, PLAYER_STOPPED, 0, -1, false},
        MemCase{"no MemFree line", "MemTotal: 61440 kB\n", PLAYER_STOPPED, 0, -1, false},
        MemCase{"short, stopped", "MemFree:  8191 kB\n", PLAYER_STOPPED, 0, 8191, true},
        MemCase{"enough", "MemFree:  8192 kB\n", PLAYER_STOPPED, 0, 8192, false},
        MemCase{"short but playing", "MemFree:  100 kB\n", PLAYER_PLAYING, 0, 100, false},
        MemCase{"short, mode that never drops", "MemFree:  100 kB\n", PLAYER_STOPPED, 6, 100, false}),
    [](const ::testing::TestParamInfo<MemCase> &i) { return std::to_string(i.index); });

} // namespace
