/*
 * sysconfig_test.cc - single settings and the settings text on the stored
 * row, and the column names that the reader accepts.
 */
#include "db_test_util.h"
#include "sysconfig.h"

namespace {

std::string pak()
{
    // The preset text comes back unchanged when the call writes nothing, which is how the
    // missing-row test below tells "no output" from an empty string.
    char buf[SYS_CONF_PAK_LEN] = "untouched";
    player_get_sys_conf_pak(buf);
    return buf;
}

} // namespace

class SysconfigTest : public DbTest {
protected:
    void SetUp() override { start(); }
};

TEST_F(SysconfigTest, SavedSettingsReachTheRowAndTheText)
{
    EXPECT_EQ(save_sys_conf_data(SYS_CONF_VOLUME, 37), 0);
    EXPECT_EQ(save_sys_conf_data(SYS_CONF_MUTE, 1), 0);
    EXPECT_EQ(save_sys_conf_data(SYS_CONF_MEMORY_PLAY, 2), 0);
    EXPECT_EQ(save_sys_conf_data(SYS_CONF_OTA_CFG, 9), 0);
    EXPECT_EQ(shell("sysconfig.db", "SELECT VOLUME, MUTE, MEMORY_PLAY, OTA_CFG FROM SYSCONFIG"),
              "37|1|2|9");
    EXPECT_EQ(pak(), "DSD_MODE=2,OUT_DEV=4,VOLUME=37,WORK_MODE=11,LIGHT_LEVEL=2,LIGTH_ON_TIME=5,"
                     "RGB_LEVEL=3,MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=2");

    // Keeps the whole row as text, so a refused key that still changed some column would show in
    // the comparison.
    std::string before = shell("sysconfig.db", "SELECT * FROM SYSCONFIG");
    EXPECT_EQ(save_sys_conf_data(0, 5), -1);
    EXPECT_EQ(save_sys_conf_data(29, 5), -1);
    EXPECT_EQ(shell("sysconfig.db", "SELECT * FROM SYSCONFIG"), before);

    restart(); /* settings survive a restart */
    // Starts at a value that was not saved, so 37 can only come from the read after the restart.
    int volume = -1;
    EXPECT_EQ(get_sys_conf_value("VOLUME", &volume), 0);
    EXPECT_EQ(volume, 37);
}

TEST_F(SysconfigTest, ReaderTakesOnlyTheSettingsColumns)
{
    int value = -1;
    EXPECT_EQ(get_sys_conf_value("LANGUAGE", &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(get_sys_conf_value("WORK_MODE", &value), 0);
    EXPECT_EQ(value, 11);

    // SQLite ignores case in column names, so the refusal of "volume" shows that the reader
    // compares names itself before any query. "(SELECT 5)" would be a valid expression in a query
    // and give 5.
    for (const char *bad : {"ID", "volume", "", "VOLUME FROM SYSCONFIG; DELETE FROM SYSCONFIG; --",
                            "(SELECT 5)"}) {
        // Set again in each round: a refused name must return -1 and leave the caller's value
        // alone.
        value = 77;
        EXPECT_EQ(get_sys_conf_value(bad, &value), -1) << bad;
        EXPECT_EQ(value, 77) << bad;
    }
    EXPECT_EQ(get_sys_conf_value(nullptr, &value), -1);
    // The row is still there, so the DELETE inside the bad name was not run.
    EXPECT_EQ(shell("sysconfig.db", "SELECT count(*) FROM SYSCONFIG"), "1");
}

TEST_F(SysconfigTest, NullValueReadsZeroAndMissingRowLeavesOutputs)
{
    shell("sysconfig.db", "UPDATE SYSCONFIG SET RGB_LEVEL = NULL");
    int value = 9;
    EXPECT_EQ(get_sys_conf_value("RGB_LEVEL", &value), 0);
    EXPECT_EQ(value, 0);

    shell("sysconfig.db", "DELETE FROM SYSCONFIG");
    // A missing row also returns 0 but writes nothing, unlike a NULL column, which writes 0.
    // Callers have to preset the output to notice the difference.
    value = 9;
    EXPECT_EQ(get_sys_conf_value("RGB_LEVEL", &value), 0);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(pak(), "untouched");
    EXPECT_EQ(sys_conf_record_exists(1), 0);
    EXPECT_EQ(create_def_sys_cfg(), 0);
    EXPECT_EQ(sys_conf_record_exists(1), 1);
}
