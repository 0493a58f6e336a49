/*
 * The Bluetooth peer table on real files under a fresh box root: its
 * creation, rows read back with the sqlite3 shell, the move to the front,
 * the list limits, the clean-up of devices no longer seen, and discovery
 * inserting while devices are moved.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth_db.h"
#include "bt_peer_table.h"
#include "bt_world.h"

namespace {

std::string addr_of(int i) { return bt_numbered_addr(i); }

// Gives two uppercase digits per byte, the form sqlite3's own hex() returns, so the two strings
// can be compared directly. The loop variable is unsigned because a byte of 0x80 or more in a
// signed char would be widened to FFFFFFxx and cut to "FF" by the three-byte buffer.
std::string hex(const std::string &s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

class PeerTable : public PeerTableTest {
protected:
    /* "ID:ADDR " for every row by ID. */
    std::string order() const
    {
        // The shell ends each row with a newline. Turning every one into a space leaves a space
        // after the last row too, so expected strings need it as well.
        std::string out = sql("SELECT ID || ':' || DEVICE_ADDR FROM BT_STATUS ORDER BY ID");
        for (char &c : out)
            if (c == '\n')
                c = ' ';
        return out;
    }
    // Rows are numbered in the order given, so on an empty table the first address gets ID 1.
    void add(const std::vector<std::string> &addrs, int status = BT_DEV_SEEN)
    {
        for (const auto &a : addrs)
            store(a, "name " + a, status);
    }
};

const char A[] = "AA:AA:AA:AA:AA:01", B[] = "BB:BB:BB:BB:BB:02", C[] = "CC:CC:CC:CC:CC:03",
           D[] = "DD:DD:DD:DD:DD:04";

} // namespace

TEST_F(PeerTable, TheFirstOperationCreatesTheFileAndTheTableOnce)
{
    EXPECT_FALSE(box.exists(BT_DB_FILE));
    EXPECT_EQ(CheckTableExist(BT_STATUS_TABLE), -1) << "no handle yet";
    add({A});
    EXPECT_TRUE(box.exists(BT_DB_FILE));
    EXPECT_EQ(CheckTableExist(BT_STATUS_TABLE), 1);
    // The name must be matched as a plain value: pasted into the query, its OR would be true and
    // the answer would be 1.
    EXPECT_EQ(CheckTableExist("x' OR '1'='1"), 0);
    EXPECT_EQ(create_bt_status_table(), -1) << "already there";
    add({B});
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'BT_STATUS'"), "1\n");
    EXPECT_EQ(sql("SELECT * FROM BT_STATUS ORDER BY ID"),
              std::string("1|0|") + A + "|name " + A + "|-1|-1|-1|-1\n2|0|" + B + "|name " + B +
                  "|-1|-1|-1|-1\n");

    // a second init keeps the state and its handle; deinit closes it
    bt_db_t *state = g_bt_db;
    bt_db_init();
    EXPECT_EQ(g_bt_db, state);
    EXPECT_EQ(check_device_exists_in_db(A), 1);
    bt_db_deinit();
    EXPECT_EQ(g_bt_db, nullptr);
    EXPECT_EQ(get_bt_db(), -1);
    // Init only sets up the state. Lookups keep returning -1, which is distinct from 0 for "not
    // found", until get_bt_db opens the file.
    bt_db_init();
    EXPECT_EQ(check_device_exists_in_db(A), -1) << "not opened again yet";
    EXPECT_EQ(get_bt_db(), 0);
    EXPECT_EQ(check_device_exists_in_db(A), 1);
}

TEST_F(PeerTable, MoveToTheFront)
{
    add({A, B, C, D});
    const std::string start = std::string("1:") + A + " 2:" + B + " 3:" + C + " 4:" + D + " ";
    ASSERT_EQ(order(), start);

    // The cases share one table, so each starts from the order the one before left. For B, the
    // order D A B C becomes B D A C: B goes from 3 to 1, D and A each move down by one, and C,
    // which was behind B, keeps ID 4. An address that matches no row gives -1 and changes nothing.
    struct Case {
        const char *addr;
        int result;
        std::vector<const char *> after;
    } cases[] = {
        {D, 0, {D, A, B, C}},
        {D, 0, {D, A, B, C}}, // the first row stays
        {B, 0, {B, D, A, C}},
        {C, 0, {C, B, D, A}},
        {"EE:EE:EE:EE:EE:05", -1, {C, B, D, A}},
        {"C' OR 1=1 --", -1, {C, B, D, A}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(bluetooth_update_and_reorder_by_address(c.addr), c.result);
        std::string want;
        for (size_t i = 0; i < c.after.size(); i++)
            want += std::to_string(i + 1) + ":" + c.after[i] + " ";
        EXPECT_EQ(order(), want);
    }
    // by ID: also connected
    EXPECT_EQ(bluetooth_update_and_reorder(4), 0);
    EXPECT_EQ(order(), std::string("1:") + A + " 2:" + C + " 3:" + B + " 4:" + D + " ");
    EXPECT_EQ(sql("SELECT STATUS FROM BT_STATUS WHERE ID = 1"), "2\n");
    // With four rows, 9 and 0 are both outside the valid IDs, and the order must stay as it was.
    EXPECT_EQ(bluetooth_update_and_reorder(9), -1);
    EXPECT_EQ(bluetooth_update_and_reorder(0), -1);
    EXPECT_EQ(order(), std::string("1:") + A + " 2:" + C + " 3:" + B + " 4:" + D + " ");
}

TEST_F(PeerTable, StatusUpdatesAndAddresses)
{
    add({A, B});
    EXPECT_EQ(bluetooth_update_status_by_address(B, BT_DEV_PAIRED), 0);
    EXPECT_EQ(bluetooth_update_status_by_address("EE:EE:EE:EE:EE:05", BT_DEV_PAIRED), -1);
    EXPECT_EQ(bluetooth_update_status_by_id(1, BT_DEV_CONNECTED), 0);
    EXPECT_EQ(sql("SELECT STATUS FROM BT_STATUS ORDER BY ID"), "2\n1\n");
    EXPECT_EQ(bluetooth_update_by_id(2, 1, 96000, 24, 2), 0);
    // The -1 for quality is written as NULL. quote() makes that visible, since the shell would
    // otherwise print an empty field.
    EXPECT_EQ(bluetooth_update_by_name(("name " + std::string(A)).c_str(), 2, 44100, 16, -1), 0);
    EXPECT_EQ(sql("SELECT SAMPLE_RATE, BIT_DEPTH, quote(QUALITY) FROM BT_STATUS ORDER BY ID"),
              "44100|16|NULL\n96000|24|2\n");

    // An address is 17 characters, so 18 bytes hold it with its terminator.
    char out[18];
    EXPECT_EQ(get_addr_from_id(2, out, sizeof out), 0);
    EXPECT_STREQ(out, B);
    char small[6];
    // A short buffer is no error: six bytes receive five characters and the terminator, and the
    // result is still 0. Callers can't tell from the return value that the address was cut.
    EXPECT_EQ(get_addr_from_id(2, small, sizeof small), 0);
    EXPECT_STREQ(small, "BB:BB");
    EXPECT_EQ(get_addr_from_id(7, out, sizeof out), -1);

    // A null address and negative numbers are stored as NULL, and the row still takes the next ID,
    // 3.
    EXPECT_EQ(bluetooth_save_status(1, nullptr, "only a name", -1, 48000, -5, 1, -1), 0);
    EXPECT_EQ(sql("SELECT ID, quote(DEVICE_ADDR), PLAY_CODEC IS NULL, BIT_DEPTH IS NULL FROM "
                  "BT_STATUS WHERE DEVICE_NAME = 'only a name'"),
              "3|NULL|1|1\n");
}

TEST_F(PeerTable, NamesAreStoredLiterally)
{
    const std::vector<std::string> names = {
        "Jo's \"Phone\"", "100% R&B", "back\\slash\\\\", "tab\there\x01\x1b[31m",
        "'); DROP TABLE BT_STATUS; --", "名字 ☃",
    };
    int i = 0;
    for (const auto &n : names) {
        bt_device_t d = bt_device(addr_of(++i), n, BT_DEV_PAIRED);
        ASSERT_EQ(save_device_to_db(&d), 0);
    }
    // Comparing hex keeps quotes, control bytes and UTF-8 independent of how the shell prints
    // them.
    std::string got = sql("SELECT hex(DEVICE_NAME) FROM BT_STATUS ORDER BY ID");
    std::string want;
    for (const auto &n : names)
        want += hex(n) + "\n";
    EXPECT_EQ(got, want);

    bt_device_t list[MAX_DEVICES];
    int count = 0;
    ASSERT_EQ(get_paired_devices_from_db(list, &count), 0);
    ASSERT_EQ(count, static_cast<int>(names.size()));
    for (int k = 0; k < count; k++)
        EXPECT_EQ(std::string(list[k].name), names[static_cast<size_t>(k)]);
}

TEST_F(PeerTable, ListsStopAtAHundred)
{
    std::vector<bt_device_t> rows;
    // One row more than the lists can hold, named "dev 0" to "dev 100".
    for (int i = 0; i < 101; i++)
        rows.push_back(bt_device(addr_of(i), "dev " + std::to_string(i), BT_DEV_PAIRED));
    ASSERT_EQ(save_all_devices_to_db(rows.data(), static_cast<int>(rows.size())), 0);
    EXPECT_EQ(sql("SELECT count(*) FROM BT_STATUS"), "101\n");

    bt_device_t list[MAX_DEVICES];
    int count = 0;
    // The paired list reports the overflow with -1 yet still fills the array and sets the count,
    // while the list of all devices below stops at the same limit and returns 0.
    EXPECT_EQ(get_paired_devices_from_db(list, &count), -1);
    EXPECT_EQ(count, MAX_DEVICES);
    count = 0;
    EXPECT_EQ(get_devices_from_db(list, &count), 0);
    EXPECT_EQ(count, MAX_DEVICES);
    // Names start at 0, so the hundredth entry is "dev 99" and "dev 100" is the one left out.
    EXPECT_STREQ(list[99].name, "dev 99");
}

TEST_F(PeerTable, DevicesNoLongerSeenAreForgottenUnlessPaired)
{
    add({A, B}, BT_DEV_SEEN);
    add({C}, BT_DEV_PAIRED);
    add({D}, BT_DEV_CONNECTED);
    // Only A goes: B is in the list, and C and D are kept by their status. The second address
    // matches no row and must not change which ones are removed.
    bt_device_t seen[] = {bt_device(B, "b", 0), bt_device("x' OR 1=1 --", "y", 0)};
    EXPECT_EQ(remove_undiscovered_unpaired_devices(seen, 2), 0);
    EXPECT_EQ(sql("SELECT DEVICE_ADDR FROM BT_STATUS ORDER BY ID"),
              std::string(B) + "\n" + C + "\n" + D + "\n");
    // An empty list is valid and means nothing was seen, so B is now removed as well.
    EXPECT_EQ(remove_undiscovered_unpaired_devices(nullptr, 0), 0);
    EXPECT_EQ(sql("SELECT DEVICE_ADDR FROM BT_STATUS ORDER BY ID"),
              std::string(C) + "\n" + D + "\n");
}

TEST(PeerTableText, EscapesWithinTheDestination)
{
    // A single quote is doubled, while double quote, backslash, percent and ampersand get a
    // backslash. The size includes the terminator: in "a'b" with 3 bytes, one place is left after
    // the a, the doubled quote needs two, and copying stops there, although the b alone would fit.
    struct Case {
        const char *in;
        size_t size;
        const char *out;
    } cases[] = {
        {"it's", 16, "it''s"},          {"a\"b\\c%d&e", 32, "a\\\"b\\\\c\\%d\\&e"},
        {"abc", 3, "ab"},               {"a'b", 3, "a"}, // an escape is never cut
        {"", 4, ""},                    {"x%", 3, "x"},
    };
    for (const auto &c : cases) {
        // The filler means the terminator has to come from the function, even for empty input.
        std::vector<char> out(c.size, 'Z');
        escape_sql_text(c.in, out.data(), out.size());
        EXPECT_STREQ(out.data(), c.out) << c.in;
    }
}

TEST_F(PeerTable, DiscoveryInsertingWhileDevicesMoveKeepsEveryIdOnce)
{
    add({A, B, C, D});
    constexpr int k_new = 60;
    std::thread discovery([] {
        for (int i = 0; i < k_new; i++) {
            bt_device_t d = bt_device(addr_of(1000 + i), "found", BT_DEV_SEEN);
            // The result isn't checked here, but a failed insert would show up below as a missing
            // ID.
            save_device_to_db(&d);
        }
    });
    const char *movers[] = {A, B, C, D};
    // Going round in turn, from the fourth call on the device moved is the one in place 4, so
    // every such move renumbers rows while the other thread is adding new ones.
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(bluetooth_update_and_reorder_by_address(movers[i % 4]), 0);
    // Both threads must be finished before the rows are counted: 4 + 60 gives IDs 1 to 64.
    discovery.join();

    std::string ids = sql("SELECT ID FROM BT_STATUS ORDER BY ID");
    std::string want;
    for (int i = 1; i <= 4 + k_new; i++)
        want += std::to_string(i) + "\n";
    EXPECT_EQ(ids, want) << "no duplicate or missing ID";
    EXPECT_EQ(sql("SELECT count(DISTINCT DEVICE_ADDR) FROM BT_STATUS"),
              std::to_string(4 + k_new) + "\n");
}
