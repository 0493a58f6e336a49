/*
 * The script host's reading of a run frame: the two lengths are each held
 * to what is left of the frame, so lengths whose sum passes 2^32 (it wraps
 * where size_t has 32 bits) never read a name past the frame.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "host_run_frame.h"

namespace {

std::string payload(uint32_t name_length, uint32_t module_length, const std::string &rest)
{
    std::string p(8, '\0');
    memcpy(p.data(), &name_length, 4);
    memcpy(p.data() + 4, &module_length, 4);
    return p + rest;
}

TEST(HostRunFrame, NamesModuleAndSourceWithinTheFrame)
{
    std::string p = payload(4, 3, "namemodx = 1");
    klot::host::RunFrame f{};
    ASSERT_TRUE(klot::host::read_run_frame(p.data(), p.size(), &f));
    EXPECT_EQ(std::string(f.name, f.name_length), "name");
    EXPECT_EQ(std::string(f.module, f.module_length), "mod");
    EXPECT_EQ(std::string(f.source, f.source_length), "x = 1");
}

TEST(HostRunFrame, LengthsPastTheFrameAreRefused)
{
    struct Case {
        const char *what;
        uint32_t name, module;
    } cases[] = {
        {"sum wraps to 16 past 2^32", 0xfffffff0u, 0x20u},
        {"sum wraps to 0", 0x80000000u, 0x80000000u},
        {"module wraps the name back", 4u, 0xfffffffcu},
        {"name alone too long", 13u, 0u},
        {"module alone too long", 0u, 13u},
        {"both within, together past", 7u, 7u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = payload(c.name, c.module, "namemodx = 1");
        klot::host::RunFrame f{};
        EXPECT_FALSE(klot::host::read_run_frame(p.data(), p.size(), &f));
    }
    klot::host::RunFrame f{};
    EXPECT_FALSE(klot::host::read_run_frame("1234567", 7, &f)) << "shorter than its lengths";
}

} // namespace
