/*
 * The maintenance services: kernel-message log rotation, kmsg readers, the
 * process lock, update folders checked with real zip, unzip and md5sum, the
 * disk lookups and the small helpers.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maint_util.h"
#include "storage_test_env.h"
#include "util.h"
#include "run_command.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

/* ---- kernel-message log ---- */

TEST(KmsgLog, RotatesAboveOneMillionBytesBeforeTheWrite)
{
    // The limit itself still fits: 1000000 bytes stay in place, and one byte more moves the log
    // aside.
    const struct {
        long size;
        bool rotated;
    } cases[] = {{1000000, false}, {1000001, true}};
    for (const auto &c : cases) {
        StorageBox sb;
        sb.box().write(KMSG_LOG_FILE, std::string(static_cast<size_t>(c.size), 'k'));
        ASSERT_EQ(open_kmsg_log(), 0);
        // The message holds %s and %d on purpose. It must arrive in the file as it stands and
        // never be taken as a format.
        EXPECT_EQ(write_kmsg_log("usb 1-1: %s %d\n"), 0);
        close_kmsg_log();

        std::string log = sb.box().read(KMSG_LOG_FILE);
        if (c.rotated) {
            // The old log keeps exactly its former size, so the rotation came before the write and
            // the new message went to the fresh file.
            EXPECT_EQ(sb.box().read(KMSG_OLD_LOG_FILE).size(), static_cast<size_t>(c.size));
            EXPECT_EQ(log, "usb 1-1: %s %d\n");
        } else {
            EXPECT_FALSE(sb.box().exists(KMSG_OLD_LOG_FILE));
            // The message is 15 bytes long with its newline, so 1000000 bytes grow to 1000015. The
            // size is looked at before the write, and passing the limit by writing does not rotate
            // at once.
            EXPECT_EQ(log.size(), static_cast<size_t>(c.size) + 15);
            EXPECT_EQ(log.substr(log.size() - 15), "usb 1-1: %s %d\n");
        }
    }
}

TEST(KmsgLog, SizeCheckAloneAndWritesWhileClosed)
{
    StorageBox sb;
    // With the log closed, writing and checking both report success, drop the text and create no
    // file.
    EXPECT_EQ(write_kmsg_log("lost\n"), 0);
    EXPECT_EQ(check_kmsg_log_size(), 0);
    EXPECT_FALSE(sb.box().exists(KMSG_LOG_FILE));

    sb.box().write(KMSG_LOG_FILE, std::string(1000001, 'k'));
    ASSERT_EQ(open_kmsg_log(), 0);
    EXPECT_EQ(check_kmsg_log_size(), 0);
    // The check alone rotates too, and leaves an empty log in place for the next write.
    EXPECT_EQ(sb.box().read(KMSG_LOG_FILE), "");
    EXPECT_EQ(sb.box().read(KMSG_OLD_LOG_FILE).size(), 1000001u);
    // The log removed behind its back: its size cannot be read.
    std::remove(sb.host(KMSG_LOG_FILE).c_str());
    EXPECT_EQ(check_kmsg_log_size(), -1);
    close_kmsg_log();
}

TEST(KmsgLog, OpenFailsWithoutItsFolder)
{
    StorageBox sb;
    // rmdir takes only an empty folder, so the log configuration inside it has to go first.
    std::remove(sb.host(TQ58_LOG_CONF).c_str());
    ASSERT_EQ(rmdir(sb.host("/usr/data/zuvo/log").c_str()), 0);
    EXPECT_EQ(open_kmsg_log(), -1);
}

/* ---- kmsg readers ---- */

TEST(Kmsg, FindAndWaitForText)
{
    StorageBox sb;
    // No kernel messages have been written yet. That counts as "not found", not as an error.
    EXPECT_EQ(find_kmsg_text("sda"), 0);
    EXPECT_EQ(wait_kmsg_text("sda", 1), 0);

    sb.box().write(KMSG_DEV, "<6>[  12.0] usb 1-1: new high-speed USB device\n"
                             "<6>[  12.5] sd 0:0:0:0: [sda] 61440000 512-byte logical blocks\n");
    // The brackets are matched as plain characters. Read as a pattern, "[sda]" would stand for a
    // single letter.
    EXPECT_EQ(find_kmsg_text("[sda]"), 1);
    EXPECT_EQ(find_kmsg_text("ntfs"), 0);
    EXPECT_EQ(wait_kmsg_text("ntfs", 0), 0);

    auto t0 = steady_clock::now();
    EXPECT_EQ(wait_kmsg_text("[sda]", 5), 1);
    // The text is there from the start, yet the call still takes about a second. The bound of 900
    // ms leaves some slack for the clock.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
    t0 = steady_clock::now();
    EXPECT_EQ(wait_kmsg_text("ntfs", 2), 0);
    // A text that never comes uses up the whole wait: 2 seconds asked, at least 1.9 measured.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(1900));
}

/* ---- process lock ---- */

TEST(ProcessLock, HeldAgainstOtherHoldersUntilReleased)
{
    StorageBox sb;
    ASSERT_EQ(process_lock_segment(), 0);
    // flock belongs to the open file, not to the process. A second open of the same file therefore
    // acts as another holder, even within this test.
    int other = open(sb.host(PROCESS_LOCK_FILE).c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(process_unlock_segment(), 0);
    // The lock is already given back, so a second release has nothing to release and fails.
    EXPECT_EQ(process_unlock_segment(), -1);

    // Now the roles are swapped: the other descriptor holds the lock and the try must fail without
    // waiting.
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(process_try_lock_segment(), -1);
    EXPECT_EQ(process_unlock_segment(), -1) << "a failed try holds nothing";
    // This call works on the descriptor it is given, so it can release the lock taken through the
    // other open file. The try that follows succeeds only because of it.
    EXPECT_EQ(process_unlock_file(other), 0);
    EXPECT_EQ(process_try_lock_segment(), 0);
    EXPECT_EQ(process_unlock_segment(), 0);
    close(other);
    EXPECT_TRUE(sb.logged("flock lock failed!"));
    EXPECT_TRUE(sb.logged("flock unlock success!"));
}

/* ---- update folders ---- */

class UpdateFolder : public ::testing::Test {
protected:
    // Builds a source folder, its md5 list and a zip of both with the real tools, then leaves the
    // output folder empty. The tests unpack the zip themselves, so each can change the result
    // before it is checked.
    void SetUp() override
    {
        src_ = sb_.host("/tmp/udisk1/src");
        out_ = sb_.host("/tmp/udisk1/TQ58_update_images");
        sb_.box().write("/tmp/udisk1/src/rootfs.img", std::string(100000, 'r'));
        sb_.box().write("/tmp/udisk1/src/boot/kernel.bin", "kernel");
        // A legal file name that would run touch if it were put unquoted into a shell command. The
        // tests look for the PWNED file that this would leave behind.
        sb_.box().write("/tmp/udisk1/src/$(touch${IFS}PWNED).bin", "odd name");
        sb_.box().mkdir("/tmp/udisk1/TQ58_update_images");
        // The cd makes the names in the list relative to the folder, so they also fit the unpacked
        // copy. The single quotes keep the odd name literal, and the list is written before zip
        // runs so that the archive contains it.
        run("cd " + src_ + " && md5sum rootfs.img boot/kernel.bin '$(touch${IFS}PWNED).bin'" +
            " >md5_file_info.txt && zip -qr ../TQ58_1.2.3.zip .");
    }
    // ASSERT_EQ leaves the function it stands in, which therefore has to return void. A failed
    // command is reported with its text.
    static void run(const std::string &cmd) { ASSERT_EQ(run_shell(cmd), 0) << cmd; }
    std::string out(const std::string &name) const { return out_ + "/" + name; }
    void write_list(const std::string &text) const
    {
        sb_.box().write("/tmp/udisk1/TQ58_update_images/md5_file_info.txt", text);
    }

    StorageBox sb_;
    std::string src_, out_;
};

TEST_F(UpdateFolder, UnpackedImageMatchesItsListUntilAFileIsTampered)
{
    ASSERT_EQ(unzip_image(sb_.host("/tmp/udisk1/TQ58_1.2.3.zip").c_str(), out_.c_str()), 0);
    // The output of unzip itself ends up in the log, with the full path of the unpacked file.
    EXPECT_TRUE(sb_.logged("inflating: " + out("rootfs.img")));
    EXPECT_EQ(check_update_file_md5(out_.c_str()), 0);
    EXPECT_TRUE(sb_.logged("MD5 matched for file_path: " + out("boot/kernel.bin")));
    EXPECT_TRUE(sb_.logged("check update dir md5 success"));
    // PWNED is looked for in the unpacked folder and in the working directory of the test, the two
    // places where a command run from the file name could have put it.
    EXPECT_FALSE(sb_.box().exists("/tmp/udisk1/TQ58_update_images/PWNED"));
    EXPECT_EQ(access("PWNED", F_OK), -1);

    // One added byte is enough to change the sum, while the list still holds the one of "kernel".
    sb_.box().write("/tmp/udisk1/TQ58_update_images/boot/kernel.bin", "kernel!");
    EXPECT_EQ(check_update_file_md5(out_.c_str()), -1);
    EXPECT_TRUE(sb_.logged("MD5 mismatch for file_path: " + out("boot/kernel.bin")));
    EXPECT_TRUE(sb_.logged("check update dir md5 fail"));
}

TEST_F(UpdateFolder, ListsThatFail)
{
    // An empty list passes, since nothing in it contradicts the folder. The other lines fail for
    // their path, whatever the sum: a missing file, no path at all, a way out by "..", an absolute
    // path, and a folder. ../src/rootfs.img does exist, so its refusal is about the place and not
    // about a missing file.
    const struct {
        const char *list;
        int result;
        std::string logged;
    } cases[] = {
        {"", 0, "check update dir md5 success"},
        {"d41d8cd98f00b204e9800998ecf8427e missing.bin\n", -1, "File not found: " + out("missing.bin")},
        {"d41d8cd98f00b204e9800998ecf8427e\n", -1, "Error parsing line: d41d8cd98f00b204e9800998ecf8427e"},
        {"d41d8cd98f00b204e9800998ecf8427e ../src/rootfs.img\n", -1, "Refused path in md5 list: ../src/rootfs.img"},
        {"d41d8cd98f00b204e9800998ecf8427e /etc/hostname\n", -1, "Refused path in md5 list: /etc/hostname"},
        {"d41d8cd98f00b204e9800998ecf8427e boot\n", -1, "Error calculating MD5 for file_path: " + out("boot")},
    };
    ASSERT_EQ(unzip_image(sb_.host("/tmp/udisk1/TQ58_1.2.3.zip").c_str(), out_.c_str()), 0);
    for (const auto &c : cases) {
        // This replaces the list that came out of the zip. The other unpacked files stay the same
        // for all cases.
        write_list(c.list);
        EXPECT_EQ(check_update_file_md5(out_.c_str()), c.result) << c.list;
        EXPECT_TRUE(sb_.logged(c.logged)) << c.logged;
    }
    EXPECT_EQ(check_update_file_md5(sb_.host("/tmp/udisk1/none").c_str()), -1);
}

TEST_F(UpdateFolder, OnlyFilesAndFoldersMakeAPlainTree)
{
    ASSERT_EQ(unzip_image(sb_.host("/tmp/udisk1/TQ58_1.2.3.zip").c_str(), out_.c_str()), 0);
    EXPECT_EQ(check_update_tree_plain(out_.c_str()), 0);
    const std::string deep = out("a/b/c");
    // The functions only describe the damage. They run later in the loop, after the folders they
    // write into have been made again.
    const struct {
        const char *what;
        std::function<void()> make;
        const char *logged;
    } cases[] = {
        {"a link out, deep in the tree", [&] { fs::create_symlink("/usr/data", deep + "/data"); }, "a link"},
        {"a link to a file beside it", [&] { fs::create_symlink("kernel.bin", out("boot/k")); }, "a link"},
        {"a link to nowhere", [&] { fs::create_symlink("../../../gone", deep + "/x"); }, "a link"},
        {"a fifo", [&] { ASSERT_EQ(mkfifo((deep + "/p").c_str(), 0644), 0); }, "a fifo"},
        {"a socket",
         [&] {
             // bind creates the socket's file and close does not remove it, so the entry is still
             // in the tree when the check runs.
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s/s", deep.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
             close(fd);
         },
         "a socket"},
        {"a tree 65 folders deep",
         [&] {
             // a/b/c is 3 folders deep and the loop adds 62, which makes 65, one more than the 64
             // allowed.
             std::string d = deep;
             for (int i = 0; i < 62; i++)
                 d += "/d";
             fs::create_directories(d);
         },
         "deeper than 64 levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a plain tree again. boot/k lies outside the folder a, so it is
        // removed separately; removing something that is not there is no error.
        fs::remove_all(out("a"));
        fs::remove(out("boot/k"));
        fs::create_directories(deep);
        // The tree has to pass right before the change, so that the refusal after it can only be
        // due to that change.
        EXPECT_EQ(check_update_tree_plain(out_.c_str()), 0);
        c.make();
        EXPECT_EQ(check_update_tree_plain(out_.c_str()), -1);
        EXPECT_TRUE(sb_.logged(c.logged)) << sb_.log();
    }
    // a folder that is a link, or none at all, is not a tree to hand on
    fs::create_symlink(out_, sb_.host("/tmp/udisk1/images_link"));
    EXPECT_EQ(check_update_tree_plain(sb_.host("/tmp/udisk1/images_link").c_str()), -1);
    EXPECT_EQ(check_update_tree_plain(sb_.host("/tmp/udisk1/none").c_str()), -1);
}

TEST_F(UpdateFolder, UnzipThatCannotStart)
{
    // unzip runs, reports a missing archive, and that is not the caller's failure.
    EXPECT_EQ(unzip_image(sb_.host("/tmp/udisk1/none.zip").c_str(), out_.c_str()), 0);
    // The value is copied, because the pointer from getenv may no longer hold after setenv. It is
    // put back at the end so that later tests in this process find their tools again.
    std::string path = getenv("PATH");
    setenv("PATH", sb_.host("/nothing").c_str(), 1);
    // The archive is fine this time. With no unzip to be found on PATH, starting it is what fails,
    // and that is reported as -1.
    EXPECT_EQ(unzip_image(sb_.host("/tmp/udisk1/TQ58_1.2.3.zip").c_str(), out_.c_str()), -1);
    setenv("PATH", path.c_str(), 1);
}

/* ---- disks ---- */

TEST(Disks, FindUdiskDevTakesTheLastDiskFound)
{
    // Result 1 means a partition was found, 2 a disk without one, 0 nothing. A later disk wins
    // even over an earlier partition (sda1, then sdy gives sdy). A partition without its disk node
    // is not seen, and sdz is not looked at.
    const struct {
        std::vector<std::string> nodes;
        int result;
        const char *dev;
    } cases[] = {
        {{"/dev/sda", "/dev/sdb", "/dev/sdb1"}, 1, "/dev/sdb1"},
        {{"/dev/sdc"}, 2, "/dev/sdc"},
        {{"/dev/sdb1"}, 0, "untouched"},
        {{"/dev/sda", "/dev/sda1", "/dev/sdy"}, 2, "/dev/sdy"},
        {{"/dev/sdz", "/dev/sdz1"}, 0, "untouched"},
    };
    for (const auto &c : cases) {
        StorageBox sb;
        sb.add_nodes(c.nodes);
        // When nothing is found the buffer must keep its content, so callers have to go by the
        // result.
        char dev[UDISK_DEV_NAME_LEN] = "untouched";
        EXPECT_EQ(find_udisk_dev(dev), c.result);
        EXPECT_STREQ(dev, c.dev);
    }
}

TEST(Disks, PartitionWithMostFreeSpace)
{
    StorageBox sb;
    char dest[256] = "untouched";
    // Finding no disk is still a success with 0, and the buffer is left alone. A caller has to
    // fill it beforehand to tell the two apart.
    EXPECT_EQ(get_max_free_space_partition(dest, sizeof dest), 0);
    EXPECT_STREQ(dest, "untouched");

    // a missing mount point and other devices are passed over; the mount
    // point comes back as the box names it, whether the table holds the
    // host's name of it or the box's
    sb.box().mkdir("/tmp/udisk1");
    // The tmpfs line names an existing folder but no disk, and /gone has a disk but no folder.
    // Only the third line qualifies.
    sb.box().write("/proc/mounts", "/dev/sdb1 " + sb.host("/gone") + " vfat rw 0 0\n"
                                   "tmpfs " + sb.host("/") + " tmpfs rw 0 0\n"
                                   "/dev/sdc1 " + sb.host("/tmp/udisk1") + " vfat rw 0 0\n");
    EXPECT_EQ(get_max_free_space_partition(dest, sizeof dest), 0);
    EXPECT_STREQ(dest, "/tmp/udisk1");
    EXPECT_TRUE(sb.logged("Failed to get filesystem stats for /gone"));
    sb.box().write("/proc/mounts", "/dev/sdc1 /tmp/udisk1 vfat rw 0 0\n");
    // The old answer is wiped, otherwise it could pass for the result of the second table.
    strcpy(dest, "untouched");
    EXPECT_EQ(get_max_free_space_partition(dest, sizeof dest), 0);
    EXPECT_STREQ(dest, "/tmp/udisk1");

    // Eight bytes hold 7 characters and the terminator, so "/tmp/udisk1" is cut to "/tmp/ud" and
    // the call still returns 0.
    char small[8];
    EXPECT_EQ(get_max_free_space_partition(small, sizeof small), 0);
    EXPECT_STREQ(small, "/tmp/ud");

    std::remove(sb.host("/proc/mounts").c_str());
    EXPECT_EQ(get_max_free_space_partition(dest, sizeof dest), -1);
}

/* ---- small operations ---- */

TEST(Small, SystemWriteFileWritesFourBytes)
{
    // The number is written as text in a field of exactly four bytes, the last of them a zero. 5
    // is padded with three zeros, while 12345 is cut to "123", so numbers of more than three
    // characters lose their end.
    const struct {
        int value;
        // A std::string built with a length, since a plain C string would end at the first zero
        // byte.
        std::string bytes;
    } cases[] = {
        {5, std::string("5\0\0\0", 4)},
        {100, std::string("100\0", 4)},
        {12345, std::string("123\0", 4)},
        {-7, std::string("-7\0\0", 4)},
    };
    for (const auto &c : cases) {
        StorageBox sb;
        sb.box().write("/sys/class/pwm/duty", "999999\n");
        EXPECT_EQ(system_write_file("/sys/class/pwm/duty", c.value), 0);
        // Four of the seven bytes are overwritten and "99\n" remains, so the file is neither
        // emptied nor replaced.
        EXPECT_EQ(sb.box().read("/sys/class/pwm/duty"), c.bytes + "99\n");
    }
    StorageBox sb;
    // A missing file is an error and is not created.
    EXPECT_EQ(system_write_file("/sys/class/pwm/missing", 1), -1);
    EXPECT_TRUE(sb.logged("Failed to open file: /sys/class/pwm/missing"));
}

TEST(Small, BtDisconnectOnlyForAnAddress)
{
    // The address is taken from the state line only if it is complete and well formed.
    // "4C:87:5D:0A:1B;reboot" has five pairs followed by other text, so bluetoothctl is not
    // started at all.
    const struct {
        const char *state;
        const char *sent; /* null: bluetoothctl not run */
    } cases[] = {
        {"1 connected 4C:87:5D:0A:1B:2F\n", "disconnect 4C:87:5D:0A:1B:2F\n\n"},
        {"1 connected 4C:87:5D:0A:1B;reboot\n", nullptr},
        {"1 connected\n", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        StorageBox sb;
        sb.box().write("/standin/bluetoothctl", "cat >>\"$TQ58_ROOT/bt_in.txt\"\n");
        sb.box().write(BT_ADDR_FILE, c.state);
        bt_disconnect_peer();
        if (c.sent) {
            EXPECT_EQ(sb.commands_of("bluetoothctl").size(), 1u);
            EXPECT_EQ(sb.box().read("/bt_in.txt"), c.sent);
        } else {
            EXPECT_TRUE(sb.commands_of("bluetoothctl").empty()) << c.state;
        }
    }
}

TEST(Small, AvahiStateIsTheFifthWordOfItsProcessLine)
{
    StorageBox sb;
    // The words of the second line are 612, avahi, 0:00, avahi-daemon: and registering, so the
    // fifth is the state.
    sb.box().write("/standin/ps", "echo '  PID USER       TIME  COMMAND'\n"
                                  "echo '  612 avahi      0:00 avahi-daemon: registering [tq58.local]'\n");
    char *state = nullptr;
    // The call returns -1 here although it does fill in the text, so the result and the string are
    // checked separately.
    EXPECT_EQ(get_avahi_state(&state), -1);
    ASSERT_NE(state, nullptr);
    // The newline is part of the string, and a comparison with a bare word would fail. The string
    // is allocated, and the caller frees it.
    EXPECT_STREQ(state, "registering\n");
    free(state);
    EXPECT_EQ(get_avahi_state(nullptr), -1);
}

TEST(Small, CodeTable)
{
    // Positions run from 0 to 21. Both ends are tried along with the first position outside on
    // either side, which gives -1.
    EXPECT_EQ(code_table_value(0), 255);
    EXPECT_EQ(code_table_value(8), 160);
    EXPECT_EQ(code_table_value(21), 10);
    EXPECT_EQ(code_table_value(22), -1);
    EXPECT_EQ(code_table_value(-1), -1);
    EXPECT_EQ(code_table_index(160), 8);
    EXPECT_EQ(code_table_index(255), 0);
    EXPECT_EQ(code_table_index(10), 21);
    EXPECT_EQ(code_table_index(7), -1);
    // Going from position to value and back must give the same position, which holds only as long
    // as no value stands in the table twice.
    for (int i = 0; i < CODE_TABLE_LEN; i++)
        EXPECT_EQ(code_table_index(code_table_value(i)), i);
}

} // namespace
