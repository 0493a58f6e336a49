/*
 * db_manager_test.cc - start-up of the databases: a fresh box, a second
 * start, layouts left by older firmware, files that cannot be opened, the
 * statement runner's refusals and the transaction guard.
 */
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "db_manager.h"
#include "db_test_util.h"
#include "sysconfig.h"
#include "table_song.h"

namespace fs = std::filesystem;

namespace {

const char k_default_row[] = "1|2|4|100|11|2|5|3|0|0|0|0|0|0|0|0|0|0|100|0|0|1|0|0|0|0|0|0|0";
const char k_default_pak[] = "DSD_MODE=2,OUT_DEV=4,VOLUME=100,WORK_MODE=11,LIGHT_LEVEL=2,"
                             "LIGTH_ON_TIME=5,RGB_LEVEL=3,MUTE=0,VOL_MODE=0,RGB_STATUS=0,MEM_PLAY=0";

std::string pak()
{
    char buf[SYS_CONF_PAK_LEN] = "untouched";
    player_get_sys_conf_pak(buf);
    return buf;
}

} // namespace

class DbManagerTest : public DbTest {};

TEST_F(DbManagerTest, FreshBoxGetsFolderTablesDefaultRowAndPresets)
{
    fs::remove_all(box_.path("/usr/data/zuvo/db"));
    start();

    struct stat st {};
    ASSERT_EQ(stat(box_.path("/usr/data/zuvo/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(shell("song.db", "SELECT name FROM sqlite_master WHERE type='table' AND "
                               "name NOT LIKE 'sqlite%' ORDER BY name"),
              "MY_LOVE\nPEQ\nSONG\nSONG_GROUP_ORDER\nSONG_GROUP_SUMMARY");
    EXPECT_EQ(shell("sysconfig.db", "SELECT * FROM SYSCONFIG"), k_default_row);
    EXPECT_EQ(pak(), k_default_pak);

    std::string presets;
    for (int p : {0, 1, 2, 3, 4, 5, 6, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169})
        presets += (presets.empty() ? "" : "\n") + std::to_string(p) + "|''|0.0|NULL";
    const char peq_query[] =
        "SELECT STYLE_PRESET, quote(STYLE_NAME), MASTER_GAIN, quote(PARAMS_JSON) FROM PEQ ORDER BY ID";
    EXPECT_EQ(shell("song.db", peq_query), presets);

    restart();
    EXPECT_EQ(shell("song.db", peq_query), presets);
    EXPECT_EQ(shell("sysconfig.db", "SELECT * FROM SYSCONFIG"), k_default_row);
}

TEST_F(DbManagerTest, MissingPresetsAreAddedAndStoredOnesKept)
{
    shell("song.db", "CREATE TABLE PEQ (ID INTEGER PRIMARY KEY autoincrement, STYLE_NAME TEXT, "
                     "MASTER_GAIN REAL, PARAMS_JSON TEXT, STYLE_PRESET INT);"
                     "INSERT INTO PEQ (STYLE_NAME, MASTER_GAIN, PARAMS_JSON, STYLE_PRESET) "
                     "VALUES ('Rock''n', 1.5, '{\"b\":[1]}', 3), ('Mine', -2.0, NULL, 165);");
    start();
    EXPECT_EQ(shell("song.db", "SELECT count(*), count(DISTINCT STYLE_PRESET) FROM PEQ"), "17|17");
    EXPECT_EQ(shell("song.db", "SELECT STYLE_NAME, MASTER_GAIN, PARAMS_JSON FROM PEQ "
                               "WHERE STYLE_PRESET IN (3, 165) ORDER BY ID"),
              "Rock'n|1.5|{\"b\":[1]}\nMine|-2.0|");
}

TEST_F(DbManagerTest, SongIndexesServeThePathLookupAndTheSongPage)
{
    start();
    EXPECT_NE(shell("song.db", "EXPLAIN QUERY PLAN SELECT ID FROM SONG WHERE PATH = 'x'")
                  .find("USING COVERING INDEX SONG_PATH_IDX"),
              std::string::npos);
    EXPECT_NE(shell("song.db", "EXPLAIN QUERY PLAN SELECT ID FROM SONG ORDER BY CASE WHEN "
                               "TITLE IS NOT NULL THEN TITLE_CODE ELSE NAME_CODE END LIMIT 6")
                  .find("USING INDEX SONG_TITLE_ORDER_IDX"),
              std::string::npos);
    EXPECT_NE(shell("song.db", "EXPLAIN QUERY PLAN SELECT COUNT(*), ARTIST FROM SONG GROUP BY "
                               "ARTIST_CODE, ARTIST ORDER BY ARTIST_CODE, ARTIST LIMIT 6")
                  .find("SONG_ARTIST_GROUP_IDX"),
              std::string::npos);
}

/* Old layouts made with the sqlite3 shell, as an earlier firmware left them:
 * SYSCONFIG without some settings columns and with the user's own values,
 * SONG with the love flag, a three-column now-playing list. */
struct OldSysconfig {
    const char *what;
    std::vector<std::string> missing;
    std::string expected_row;
    std::string expected_pak;
};

class OldLayoutTest : public DbTest, public ::testing::WithParamInterface<OldSysconfig> {};

TEST_P(OldLayoutTest, IsUpgradedKeepingStoredSettings)
{
    const OldSysconfig &c = GetParam();
    std::string create = "create table SYSCONFIG(ID INT PRIMARY KEY";
    std::string columns = "ID", values = "1";
    for (int key = 1; key <= SYS_CONF_KEY_NUM; key++) {
        std::string name = sys_conf_column_name(key);
        if (std::find(c.missing.begin(), c.missing.end(), name) != c.missing.end())
            continue;
        create += ", " + name + " INT";
        columns += ", " + name;
        values += ", " + std::to_string(key + 10); /* key + 10: no setting's default */
    }
    shell("sysconfig.db", create + "); INSERT INTO SYSCONFIG (" + columns + ") VALUES (" + values +
                              "); INSERT INTO SYSCONFIG (ID, DSD_MODE) VALUES (7, 1);");
    start();

    std::string names;
    for (int key = 1; key <= SYS_CONF_KEY_NUM; key++)
        names += std::string("|") + sys_conf_column_name(key);
    EXPECT_EQ(shell("sysconfig.db", "SELECT group_concat(name, '|') FROM PRAGMA_TABLE_INFO('SYSCONFIG')"),
              "ID" + names);
    EXPECT_EQ(shell("sysconfig.db", "SELECT * FROM SYSCONFIG WHERE ID = 1"), c.expected_row);
    EXPECT_EQ(shell("sysconfig.db", "SELECT ID, DSD_MODE FROM SYSCONFIG WHERE ID = 7"), "7|1");
    EXPECT_EQ(pak(), c.expected_pak);

    restart(); /* an upgraded table stays as it is */
    EXPECT_EQ(shell("sysconfig.db", "SELECT * FROM SYSCONFIG WHERE ID = 1"), c.expected_row);
}

INSTANTIATE_TEST_SUITE_P(
    Sysconfig, OldLayoutTest,
    ::testing::Values(
        OldSysconfig{"without OTA_CFG (28 columns)",
                     {"OTA_CFG"},
                     "1|11|12|13|14|15|16|17|18|19|20|21|22|23|24|25|26|27|28|29|30|31|32|33|34|35|"
                     "36|37|0",
                     "DSD_MODE=11,OUT_DEV=12,VOLUME=13,WORK_MODE=14,LIGHT_LEVEL=15,"
                     "LIGTH_ON_TIME=16,RGB_LEVEL=17,MUTE=0,VOL_MODE=19,RGB_STATUS=20,MEM_PLAY=33"},
        OldSysconfig{"without columns in the middle",
                     {"VOLUME", "MAX_VOL", "FILTER_TYPE", "OTA_CFG"},
                     "1|11|12|100|14|15|16|17|18|19|20|21|22|23|24|25|26|27|100|29|30|1|32|33|34|"
                     "35|36|37|0",
                     "DSD_MODE=11,OUT_DEV=12,VOLUME=100,WORK_MODE=14,LIGHT_LEVEL=15,"
                     "LIGTH_ON_TIME=16,RGB_LEVEL=17,MUTE=0,VOL_MODE=19,RGB_STATUS=20,MEM_PLAY=33"}),
    [](const auto &info) { return info.index == 0 ? std::string("WithoutOtaCfg") : "WithGaps"; });

TEST_F(DbManagerTest, SysconfigWithoutRowOneGetsTheDefaultRow)
{
    shell("sysconfig.db", "create table SYSCONFIG(ID INT PRIMARY KEY, DSD_MODE INT, VOLUME INT);"
                          "INSERT INTO SYSCONFIG VALUES (2, 1, 5);");
    start();
    EXPECT_EQ(shell("sysconfig.db", "SELECT * FROM SYSCONFIG WHERE ID = 1"), k_default_row);
    EXPECT_EQ(shell("sysconfig.db", "SELECT ID, DSD_MODE, VOLUME, OUT_DEV FROM SYSCONFIG WHERE ID = 2"),
              "2|1|5|4");
    EXPECT_EQ(pak(), k_default_pak);
}

TEST_F(DbManagerTest, OldSongAndListTablesAreReplacedAndFavouritesKept)
{
    shell("song.db",
          "CREATE TABLE SONG (ID INTEGER PRIMARY KEY autoincrement, PATH TEXT, NAME TEXT, "
          "IS_LOVE INT); INSERT INTO SONG (PATH, NAME, IS_LOVE) VALUES ('/tmp/udisk0/a.mp3', "
          "'a.mp3', 1);"
          "CREATE TABLE MY_LOVE (ID INTEGER PRIMARY KEY autoincrement, PATH TEXT, TRACK INT);"
          "INSERT INTO MY_LOVE (PATH, TRACK) VALUES ('/tmp/udisk0/a.mp3', 1);"
          "CREATE TABLE LIST_SONG_0 (ID INTEGER PRIMARY KEY, MUSIC_ID INT, PATH TEXT);"
          "CREATE TABLE LIST_SONG_3 (ID INTEGER PRIMARY KEY, C1, C2, C3, C4, C5, C6, C7, C8, C9, "
          "C10, C11, C12, C13, C14, C15, C16, C17); INSERT INTO LIST_SONG_3 (C1) VALUES (1);");
    start();
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM SONG"), "0");
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM PRAGMA_TABLE_INFO('SONG')"), "27");
    EXPECT_EQ(check_column_exist("SONG", "IS_LOVE"), 0);
    EXPECT_EQ(shell("song.db", "SELECT PATH FROM MY_LOVE"), "/tmp/udisk0/a.mp3");
    EXPECT_EQ(db_table_exists("LIST_SONG_0", DB_SONG), 0);
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM LIST_SONG_3"), "1");
    EXPECT_EQ(get_table_column_count("LIST_SONG_3"), 18);
    EXPECT_EQ(get_table_column_count("NO_SUCH_TABLE"), 0);
    EXPECT_EQ(pak(), k_default_pak);
}

TEST_F(DbManagerTest, SongDbThatCannotOpenLeavesTheLaterFilesClosed)
{
    box_.mkdir("/usr/data/zuvo/db/song.db"); /* a folder where the file should be */
    start();
    EXPECT_EQ(get_db_status(DB_SONG), 0);
    EXPECT_EQ(get_db_status(DB_SYSCONFIG), 0);
    EXPECT_EQ(get_db_status(DB_DIC), 0);
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/db/sysconfig.db"));
    int value = 77;
    EXPECT_EQ(get_sys_conf_value("VOLUME", &value), -1);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(pak(), "untouched");
    EXPECT_EQ(get_song_count(), 0);
    EXPECT_EQ(db_table_exists("SONG", DB_SONG), 0);
}

TEST_F(DbManagerTest, ExecSqlRefusesDatabasesThatAreNotOpen)
{
    start();
    EXPECT_EQ(exec_sql("SELECT 1", DB_EBOOK, nullptr, nullptr), -1);
    EXPECT_EQ(exec_sql("SELECT 1", 4, nullptr, nullptr), -1);
    EXPECT_EQ(exec_sql("SELECT 1", -1, nullptr, nullptr), -1);
    EXPECT_EQ(db_table_exists("SONG", 4), 0);
    EXPECT_EQ(db_table_exists("NOPE", DB_SONG), 0);
    EXPECT_EQ(db_table_exists("SONG", DB_SONG), 1);
    EXPECT_NE(exec_sql("SELECT * FROM NOPE", DB_SONG, nullptr, nullptr), 0);
    db_drop_table("PEQ\"; DROP TABLE SONG; --", DB_SONG); /* a name, never SQL */
    EXPECT_EQ(db_table_exists("SONG", DB_SONG), 1);
}

TEST_F(DbManagerTest, TransactionGuardRollsBackWhatWasNotCommitted)
{
    start();
    {
        DbTransaction tx(DB_SONG);
        ASSERT_EQ(tx.begin_result(), 0);
        exec_sql("INSERT INTO PEQ (STYLE_PRESET) VALUES (900)", DB_SONG, nullptr, nullptr);
        {
            DbTransaction inner(DB_SONG); /* joins the outer one */
            exec_sql("INSERT INTO PEQ (STYLE_PRESET) VALUES (901)", DB_SONG, nullptr, nullptr);
            EXPECT_EQ(inner.commit(), 0);
        }
        EXPECT_EQ(sqlite3_get_autocommit(g_db.handle[DB_SONG]), 0);
    } /* left without commit */
    EXPECT_NE(sqlite3_get_autocommit(g_db.handle[DB_SONG]), 0);
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM PEQ WHERE STYLE_PRESET >= 900"), "0");

    DbTransaction tx(DB_SONG);
    exec_sql("INSERT INTO PEQ (STYLE_PRESET) VALUES (902)", DB_SONG, nullptr, nullptr);
    EXPECT_EQ(tx.commit(), 0);
    EXPECT_EQ(shell("song.db", "SELECT count(*) FROM PEQ WHERE STYLE_PRESET >= 900"), "1");
}

TEST(DbManagerDeathTest, FolderThatCannotBeMadeEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BoxRoot box;
    std::filesystem::remove_all(box.path("/usr/data/zuvo/db"));
    box.write("/usr/data/zuvo/db", "a file in the way");
    EXPECT_EXIT(db_manager_server_init(), ::testing::ExitedWithCode(255), "");
}
