/*
 * bt_peer_table.h - the Bluetooth peer table for one test: a fresh box
 * root, the table's state from SetUp to TearDown, rows stored through
 * save_device_to_db and read back with the sqlite3 shell. For the tests
 * that link the table (tq58_db).
 */
#ifndef TQ58_TEST_BT_PEER_TABLE_H
#define TQ58_TEST_BT_PEER_TABLE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bluetooth_db.h"
#include "box_root.h"
#include "run_command.h"

/* A device as the table's callers hand it over. */
inline bt_device_t bt_device(const std::string &addr, const std::string &name, int status)
{
    bt_device_t d{};
    snprintf(d.address, sizeof d.address, "%s", addr.c_str());
    snprintf(d.name, sizeof d.name, "%s", name.c_str());
    d.status = status;
    return d;
}

class PeerTableTest : public ::testing::Test {
protected:
    void SetUp() override { bt_db_init(); }
    void TearDown() override { bt_db_deinit(); }

    /* A query of the sqlite3 shell on the table's file, one row a line,
     * columns joined by "|". */
    std::string sql(const std::string &q) const { return sqlite_rows(box.path(BT_DB_FILE), q); }
    /* One row through save_device_to_db. */
    void store(const std::string &addr, const std::string &name, int status)
    {
        bt_device_t d = bt_device(addr, name, status);
        ASSERT_EQ(save_device_to_db(&d), 0);
    }

    BoxRoot box;
};

#endif
