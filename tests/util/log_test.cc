/*
 * The log set-up over the box's zlog configuration.
 */
#include <gtest/gtest.h>

#include <string>

#include "box_root.h"
#include "util.h"

namespace {

TEST(Log, RecordsCarryPathFunctionLineAndLevel)
{
    BoxRoot box;
    // The format writes level, file, function, line and message, in that order. The rule starts at
    // INFO, so the debug record below must not reach the file.
    box.write(TQ58_LOG_CONF,
              "[formats]\n"
              "simple = \"%V %F %U %L %m%n\"\n"
              "[rules]\n"
              "my_cat.INFO \"" + box.path("/usr/data/zuvo/log/out.log") + "\"; simple\n");
    ASSERT_EQ(log_init(TQ58_LOG_CONF), 0);
    log_debug("not %s", "written");
    // The expected line is that of the log_warn call directly below, so these two lines must stay
    // next to each other.
    int line = __LINE__ + 1;
    log_warn("hello %d", 7);
    log_fini();
    log_info("after fini");  // skipped: no category
    std::string expected = "WARN tests/util/log_test.cc TestBody " + std::to_string(line) + " hello 7\n";
    // The whole file is compared, which also proves that the debug record and the one after
    // log_fini left nothing.
    EXPECT_EQ(box.read("/usr/data/zuvo/log/out.log"), expected);
}

TEST(Log, ABrokenConfigurationLeavesLoggingOff)
{
    BoxRoot box;
    box.write(TQ58_LOG_CONF, "[rules\nnonsense\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_init(TQ58_LOG_CONF), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: zlog_init\n");
    // The category stays null after a failed set-up, and the log_error call below has to cope with
    // that.
    EXPECT_EQ(g_log_cat, nullptr);
    log_error("goes nowhere");

    testing::internal::CaptureStdout();
    EXPECT_EQ(log_init("/usr/data/zuvo/log/missing.conf"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: zlog_init\n");
}

TEST(Log, TheShippedConfigurationLoads)
{
    BoxRoot box;
    box.write(TQ58_LOG_CONF, read_file(source_path("rootfs/usr/data/zuvo/log/zlog.conf")));
    ASSERT_EQ(log_init(TQ58_LOG_CONF), 0);
    log_fini();
}

}  // namespace
