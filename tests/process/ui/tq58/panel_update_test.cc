/*
 * The panel daemon's update and log services on a box root with the
 * storage stand-ins (mount, umount, ntfs-3g edit the box's mount table):
 * the kernel-log capture reading the box's /proc/kmsg, the log export to
 * /mnt, the unmount of USB disks, and the USB update with real zip, unzip
 * and md5sum and a recovery script written by the test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lcd_handler.h"
#include "maint_util.h"
#include "panel_test_util.h"
#include "run_command.h"
#include "storage_test_env.h"
#include "tq58_update.h"
#include "wait_for.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/* mount as the storage stand-in does it, and the kernel's word on an NTFS
 * volume in its message stream. */
const char k_mount_effect[] = R"sh(dev="$3"; mp="$4"
fs=$(cat "$TQ58_ROOT/fixture/fs/$(basename "$dev")" 2>/dev/null || echo vfat)
echo "$dev $mp $fs rw,nosuid,nodev,noexec 0 0" >>"$TQ58_ROOT/proc/mounts"
[ "$fs" = ntfs ] && echo "<4>[  42.1] ntfs: volume version 3.1." >>"$TQ58_ROOT/proc/kmsg"
exit 0
)sh";

/* The recovery script: its arguments, then its lines. */
const char k_recovery_ok[] = R"sh(#!/bin/bash
printf '%s\n' "$#" "$@" >"$TQ58_ROOT/recovery_args"
echo "checking $1"
echo "writing the system"
echo "recovery update ok"
)sh";

// ASSERT_EQ returns only from this helper: after a failed command the test is marked failed but
// its body goes on, so later checks may fail as a consequence. The command is printed with the
// failure.
void run(const std::string &cmd)
{
    ASSERT_EQ(run_shell(cmd), 0) << cmd;
}

// A box with the panel and the kernel-log capture ready but not started. The members are public
// because the case tables further down reach them through a `UsbUpdate &`, which protected access
// from a test class derived from it would not allow.
class PanelServices : public ::testing::Test {
public:
    void SetUp() override
    {
        // The device files have to be in place before the panel is opened on them, and the kernel
        // stream is likewise written, empty, before the capture's log is opened.
        lay_out_panel_board(sb_.box());
        ASSERT_EQ(open_lcd_fd(), 0);
        sb_.box().write("/proc/kmsg", "");
        ASSERT_EQ(open_kmsg_log(), 0);
        // The flag is global to the process, so an NTFS line read in one test would otherwise
        // still count in the next one.
        g_ntfs_flag.store(0);
    }
    void TearDown() override
    {
        // The thread goes first, while what it uses is still open. This runs for tests that never
        // start the capture themselves and for one where it has already ended on its own.
        stop_kernel_log_thread();
        close_kmsg_log();
        close_lcd_fd();
    }

    const BoxRoot &box() const { return sb_.box(); }
    bool wait_kmsg_log(const std::string &text) const
    {
        // Looks for the text anywhere in the log, so it succeeds at once when an earlier line
        // already holds it. Tests that care about order or repeats compare the whole file instead.
        return wait_for([&] { return box().read(KMSG_LOG_FILE).find(text) != std::string::npos; });
    }

    StorageBox sb_;
};

/* ---- kernel-log capture ---- */

TEST_F(PanelServices, KernelLinesReachTheLogAndAStopJoinsAtOnce)
{
    box().write("/proc/kmsg", "<6>[    1.0] Linux version 3.10.14\n");
    ASSERT_EQ(start_kernel_log_thread(), 0);
    // Were two captures running, the exact comparison of the log further down would show lines
    // copied twice.
    EXPECT_EQ(start_kernel_log_thread(), 0) << "a second start keeps the running thread";
    EXPECT_TRUE(wait_kmsg_log("Linux version 3.10.14\n"));
    EXPECT_EQ(get_ntfs_flag(), 0);

    // appended while the capture waits for more
    std::this_thread::sleep_for(200ms);
    // The old content is written back with the new lines behind it, so that the stream only grows,
    // as a kernel log does. The last line, of 300 characters, tests that long lines arrive whole.
    box().write("/proc/kmsg", box().read("/proc/kmsg") + "<6>[   12.0] usb 1-1: new high-speed USB device\n" +
                                  "<4>[   12.5] ntfs: volume version 3.1.\n" + std::string(300, 'k') + "\n");
    EXPECT_TRUE(wait_kmsg_log("<4>[   12.5] ntfs: volume version 3.1.\n"));
    // 255 and 45 characters make the 300 of the long line: if the capture takes it in pieces, they
    // must join in the log with nothing between them.
    EXPECT_TRUE(wait_kmsg_log(std::string(255, 'k') + std::string(45, 'k') + "\n"));
    // The flag can be checked without waiting: the long line stands behind the NTFS line in the
    // stream and is already in the log.
    EXPECT_EQ(get_ntfs_flag(), 1);
    EXPECT_TRUE(kernel_log_catch_up(2000));
    // The whole file is compared, which proves the order, that nothing was copied twice, and that
    // no text was added between the lines.
    EXPECT_EQ(box().read(KMSG_LOG_FILE),
              "<6>[    1.0] Linux version 3.10.14\n<6>[   12.0] usb 1-1: new high-speed USB device\n"
              "<4>[   12.5] ntfs: volume version 3.1.\n" +
                  std::string(300, 'k') + "\n");

    // The capture has read all there is and is waiting for more, so this times a stop that has to
    // end that wait.
    const auto t0 = std::chrono::steady_clock::now();
    stop_kernel_log_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, slow_bound(2s));
    // With no capture running nobody can catch up, and the call has to say so instead of reporting
    // success.
    EXPECT_FALSE(kernel_log_catch_up(100));
    EXPECT_TRUE(sb_.logged("start kernel log thread!\n"));
    EXPECT_TRUE(sb_.logged("end kernel log thread!\n"));
    // started again after a stop
    ASSERT_EQ(start_kernel_log_thread(), 0);
    EXPECT_TRUE(kernel_log_catch_up(2000));
}

TEST_F(PanelServices, WithoutAKernelStreamTheCaptureEnds)
{
    // The stream disappears after the set-up has run. Starting still returns 0, since the thread
    // itself is created; it then ends without a stop, which only its closing log line shows.
    fs::remove(sb_.host("/proc/kmsg"));
    ASSERT_EQ(start_kernel_log_thread(), 0);
    EXPECT_TRUE(wait_for([&] { return sb_.logged("end kernel log thread!\n"); }));
    EXPECT_FALSE(kernel_log_catch_up(100));
}

/* ---- log export ---- */

TEST(ExportFolder, NamedByTheLocalTimeWithoutLeadingZeros)
{
    // Each number is printed at its own width: 2024, 3, 5 and 9, 5 give "202435_95", and midnight
    // gives "00" from two single zeros, not "0000".
    const struct {
        int y, mo, d, h, mi;
        const char *name;
    } cases[] = {
        {2024, 3, 5, 9, 5, "TQ58_LOG_202435_95"},
        {2026, 12, 15, 23, 59, "TQ58_LOG_20261215_2359"},
        {2025, 10, 1, 0, 0, "TQ58_LOG_2025101_00"},
    };
    for (const auto &c : cases) {
        struct tm t = {};
        // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and
        // 2.
        t.tm_year = c.y - 1900;
        t.tm_mon = c.mo - 1;
        t.tm_mday = c.d;
        t.tm_hour = c.h;
        t.tm_min = c.mi;
        EXPECT_EQ(export_log_folder_name(t), c.name);
    }
}

class LogExport : public PanelServices {
public:
    void SetUp() override
    {
        PanelServices::SetUp();
        // The script takes the device and mount point as its third and fourth arguments, which
        // fits "-o", the options, the device, "/mnt". A change in the order of the export's mount
        // arguments has to be followed there.
        box().write("/standin/mount", k_mount_effect);
        box().write("/usr/data/zuvo/log/zuvo.log", "the daemons' log\n");
        // A file in a subfolder shows that the folder is copied with everything below it.
        box().write("/usr/data/zuvo/log/old/zuvo.log.1", "older\n");
        ASSERT_EQ(start_kernel_log_thread(), 0);
    }
    /* The export folder on the disk, named by a minute around the call. */
    std::string exported(time_t before, time_t after) const
    {
        // The minute may turn while the export runs: begun at 9:05:59 and finished at 9:06:00, its
        // folder may end in "_95" or "_96". Both are tried, and "" means that neither holds the
        // log.
        for (time_t t : {before, after}) {
            struct tm tm;
            localtime_r(&t, &tm);
            const std::string dir = "/mnt/" + export_log_folder_name(tm);
            if (box().exists(dir + "/zuvo.log"))
                return dir;
        }
        return "";
    }
    std::string mount_cmd(const std::string &dev) const
    {
        return "mount -o nosuid,nodev,noexec " + sb_.host(dev) + " " + sb_.host("/mnt");
    }
    std::string ntfs_cmd(const std::string &dev) const
    {
        return "ntfs-3g -o nosuid,nodev,noexec " + sb_.host(dev) + " " + sb_.host("/mnt");
    }
};

TEST_F(LogExport, TheLogFolderLandsOnTheDiskUnderItsTimeName)
{
    sb_.add_nodes({"/dev/sda", "/dev/sda1"});
    const time_t before = time(nullptr);
    EXPECT_EQ(export_log_to_udisk(), 1);
    const std::string dir = exported(before, time(nullptr));
    ASSERT_NE(dir, "") << sb_.log();
    EXPECT_EQ(box().read(dir + "/zuvo.log"), "the daemons' log\n");
    EXPECT_EQ(box().read(dir + "/old/zuvo.log.1"), "older\n");
    // The copy must end up under its time name alone, with no plain "log" folder left beside it.
    EXPECT_FALSE(box().exists("/mnt/log"));
    // With both nodes present the partition is mounted and not the whole disk. Comparing the full
    // list also proves that there was just one mount.
    EXPECT_EQ(sb_.commands_of("mount"), std::vector<std::string>{mount_cmd("/dev/sda1")});
    EXPECT_EQ(sb_.commands_of("umount"), std::vector<std::string>{"umount " + sb_.host("/mnt")});
    EXPECT_TRUE(sb_.commands_of("ntfs-3g").empty());
    EXPECT_TRUE(sb_.logged("not ntfs\n"));
    EXPECT_EQ(sb_.mounts(), "");

    // a whole disk without partitions; an export of the same minute goes
    // inside the earlier one
    fs::remove(sb_.host("/dev/sda1"));
    // 2 tells a whole disk from a partition, which gave 1 above.
    EXPECT_EQ(export_log_to_udisk(), 2);
    // Within the same minute the target folder already exists, so the log folder lands inside it
    // as "log". If the minute has turned, the export has another name, and the second half of the
    // condition accepts that.
    EXPECT_TRUE(box().exists(dir + "/log/zuvo.log") || exported(time(nullptr), time(nullptr)) != dir);
}

TEST_F(LogExport, AnNtfsDiskIsRemountedAndALaterFatDiskIsNot)
{
    sb_.add_nodes({"/dev/sda", "/dev/sda1"});
    sb_.set_fs("/dev/sda1", "ntfs");
    EXPECT_EQ(export_log_to_udisk(), 1);
    // The plain mount comes first, because only the kernel's message about it reveals NTFS. The
    // disk is then released, mounted with ntfs-3g, and released again after the copy.
    const std::vector<std::string> ntfs = {mount_cmd("/dev/sda1"), "umount " + sb_.host("/mnt"),
                                           ntfs_cmd("/dev/sda1"), "umount " + sb_.host("/mnt")};
    std::vector<std::string> cmds;
    // commands_of() lists one command at a time and loses the order between them, so the three are
    // picked from the full list by prefix. "umount" needs its own test, as it does not begin with
    // "mount".
    for (const auto &c : sb_.commands())
        if (c.rfind("mount", 0) == 0 || c.rfind("umount", 0) == 0 || c.rfind("ntfs-3g", 0) == 0)
            cmds.push_back(c);
    EXPECT_EQ(cmds, ntfs);
    EXPECT_TRUE(wait_kmsg_log("ntfs: volume version 3.1.\n"));

    // the NTFS disk goes, a FAT disk comes; what the kernel said of the
    // earlier disk just before, still unread, does not count for this one
    fs::remove(sb_.host("/dev/sda"));
    fs::remove(sb_.host("/dev/sda1"));
    // No file system is set for the new partition, so the mount script falls back to vfat and
    // writes no NTFS message.
    sb_.add_nodes({"/dev/sdb", "/dev/sdb1"});
    sb_.clear_commands();
    // This line contains "ntfs:" and is written right before the export. The checks below hold
    // only if the export has it read and the flag cleared before it judges its own mount.
    box().write("/proc/kmsg", box().read("/proc/kmsg") + "<4>[  50.0] ntfs: sda1: volume removed\n");
    EXPECT_EQ(export_log_to_udisk(), 1);
    EXPECT_TRUE(wait_kmsg_log("ntfs: sda1: volume removed\n"));
    EXPECT_EQ(sb_.commands_of("mount"), std::vector<std::string>{mount_cmd("/dev/sdb1")});
    EXPECT_TRUE(sb_.commands_of("ntfs-3g").empty());
    EXPECT_EQ(get_ntfs_flag(), 0);
}

TEST_F(LogExport, NoDiskAndAMissingCopy)
{
    EXPECT_EQ(export_log_to_udisk(), -1);
    EXPECT_TRUE(sb_.logged("NOT DISK\n"));
    EXPECT_TRUE(sb_.commands_of("mount").empty());

    sb_.add_nodes({"/dev/sdc"});
    // With the log folder moved away the mount still succeeds and the copy has no source, which
    // separates -2 from the -1 of a box without a disk.
    fs::rename(sb_.host("/usr/data/zuvo/log"), sb_.host("/usr/data/zuvo/log.away"));
    EXPECT_EQ(export_log_to_udisk(), -2);
    // the disk stays mounted on /mnt
    EXPECT_NE(sb_.mounts().find(sb_.host("/mnt")), std::string::npos);
    EXPECT_TRUE(sb_.commands_of("umount").empty());
}

TEST_F(LogExport, DisksAreUnmountedAndOnlyEmptyMountPointsRemoved)
{
    // Four mounts, four outcomes: udisk0 is unmounted but its folder keeps a file and stays,
    // udisk1 is unmounted and its empty folder removed, the busy udisk2 stays mounted, and the SD
    // card is not a USB disk and is left alone.
    box().write("/tmp/udisk0/music/a.flac", "a");
    box().mkdir("/tmp/udisk1");
    box().write("/tmp/udisk2/music/b.flac", "b");
    box().mkdir("/tmp/sdcard");
    sb_.add_mount("/dev/sda1", sb_.host("/tmp/udisk0"), "vfat");
    sb_.add_mount("/dev/sdb1", sb_.host("/tmp/udisk1"), "vfat");
    sb_.add_mount("/dev/sdc1", sb_.host("/tmp/udisk2"), "vfat");
    sb_.add_mount("/dev/mmcblk0p1", sb_.host("/tmp/sdcard"), "vfat");
    sb_.set_busy("/tmp/udisk2");
    // The result is 0 although udisk2 could not be unmounted; -1 is for a mount table that cannot
    // be read, as at the end of this test.
    EXPECT_EQ(unmount_udisk_if_exist(), 0);
    EXPECT_EQ(box().read("/tmp/udisk0/music/a.flac"), "a");
    EXPECT_FALSE(box().exists("/tmp/udisk1"));
    EXPECT_EQ(box().read("/tmp/udisk2/music/b.flac"), "b");
    EXPECT_TRUE(box().exists("/tmp/sdcard"));
    EXPECT_EQ(sb_.mounts(), sb_.mount_line("/dev/sdc1", sb_.host("/tmp/udisk2"), "vfat") +
                                sb_.mount_line("/dev/mmcblk0p1", sb_.host("/tmp/sdcard"), "vfat"));
    EXPECT_TRUE(sb_.logged("find /dev/sdc1 is mounted on /tmp/udisk2\n"));

    // an export with a disk that cannot be unmounted keeps its files
    sb_.add_nodes({"/dev/sdc", "/dev/sdc1"});
    EXPECT_EQ(export_log_to_udisk(), 1);
    EXPECT_EQ(box().read("/tmp/udisk2/music/b.flac"), "b");

    fs::remove(sb_.host("/proc/mounts"));
    EXPECT_EQ(unmount_udisk_if_exist(), -1);
}

/* ---- USB update ---- */

class UsbUpdate : public PanelServices {
public:
    // The disk exists for the update through its line in the mount table; no device node is
    // needed. The song library is there so that tests can see whether an update removed it.
    void SetUp() override
    {
        PanelServices::SetUp();
        sb_.add_mount("/dev/sda1", sb_.host("/tmp/udisk0"), "vfat");
        box().mkdir("/tmp/udisk0");
        box().write("/usr/data/zuvo/db/song.db", "library");
        recovery(k_recovery_ok);
        box().write("/src/rootfs.img", std::string(50000, 'r'));
        box().write("/src/boot/kernel.bin", "kernel");
    }
    void recovery(const std::string &script)
    {
        box().write("/etc/ota_bin/network_main_os_update_recovery.sh", script);
        // The script is run as a program, so it is made executable each time it is written.
        chmod(sb_.host("/etc/ota_bin/network_main_os_update_recovery.sh").c_str(), 0755);
    }
    /* An image on the disk made with zip, with its md5sum list unless told
     * otherwise (tampered: a file changed after the list was made). */
    void image(const std::string &name, bool with_list = true, bool tampered = false)
    {
        const std::string src = sb_.host("/src");
        // The source tree is reused from image to image. A list left by the previous one would end
        // up in an image meant to have none, and a tampered kernel.bin would stay changed.
        fs::remove(src + "/md5_file_info.txt");
        box().write("/src/boot/kernel.bin", "kernel");
        if (with_list)
            run("cd '" + src + "' && md5sum rootfs.img boot/kernel.bin >md5_file_info.txt");
        if (tampered)
            box().write("/src/boot/kernel.bin", "kernel!");
        // The archive is built outside the source tree so that it does not pack itself. The old
        // one is removed because zip adds to an existing archive and would keep its stale entries.
        const std::string tmp = sb_.host("/image.zip");
        fs::remove(tmp);
        run("cd '" + src + "' && zip -qr '" + tmp + "' .");
        // The final name is given by a rename and not by zip, so names full of shell characters
        // never pass through the test's own shell.
        fs::rename(tmp, sb_.host("/tmp/udisk0/" + name));
    }
    bool rebooted() const { return !sb_.commands_of("reboot").empty(); }
    std::string images() const { return sb_.host("/tmp/udisk0/TQ58_update_images"); }
};

TEST_F(UsbUpdate, TheNewestImageIsCheckedInstalledAndRebootsTheBox)
{
    image("TQ58_firmware_release_1.0.9.zip");
    image("TQ58_firmware_release_1.1.0.zip");
    // an old unpacking with a link out of the disk goes whole, the link
    // itself only
    box().write("/keep/precious", "kept");
    box().mkdir("/tmp/udisk0/TQ58_update_images/sub");
    fs::create_symlink(sb_.host("/keep"), images() + "/sub/link");
    EXPECT_EQ(tq58_udisk_update(), 0);
    // The script writes the number of its arguments and then each one: a single argument, the
    // folder of the unpacked image.
    EXPECT_EQ(box().read("/recovery_args"), "1\n" + images() + "\n");
    EXPECT_EQ(box().read("/tmp/udisk0/TQ58_update_images/boot/kernel.bin"), "kernel");
    EXPECT_FALSE(box().exists("/tmp/udisk0/TQ58_update_images/sub"));
    EXPECT_EQ(box().read("/keep/precious"), "kept");
    EXPECT_EQ(sb_.commands_of("reboot"), std::vector<std::string>{"reboot -f"});
    EXPECT_EQ(sb_.commands_of("sync"), std::vector<std::string>{"sync"});
    EXPECT_EQ(box().read("/usr/data/zuvo/db/song.db"), "library");
    EXPECT_TRUE(sb_.logged("get firmware image:TQ58_firmware_release_1.1.0.zip\n"));
    EXPECT_TRUE(sb_.logged("main update recovery ok\n"));
    // shown() turns the "I" into "1", so the cells are expected to read "UPDAT1N".
    EXPECT_EQ(panel_text(), shown("UPDATIN"));
}

TEST_F(UsbUpdate, CasesThatInstallNothing)
{
    // -1 means no disk was found, -2 a disk without an image, and -3 an image that was found but
    // failed on unpacking, checking or installing. A null log text means that no message is
    // checked.
    const struct {
        const char *what;
        std::function<void(UsbUpdate &)> prepare;
        int result;
        const char *logged;
    } cases[] = {
        {"a tampered file",
         [](UsbUpdate &t) { t.image("TQ58_firmware_release_1.2.0.zip", true, true); }, -3,
         "check_update_file_md5 fail\n"},
        {"a truncated zip",
         [](UsbUpdate &t) {
             t.image("TQ58_firmware_release_1.2.0.zip");
             const std::string zip = t.sb_.host("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip");
             // A zip keeps its directory at the end of the file, so cutting off the second half
             // makes the archive unreadable.
             fs::resize_file(zip, fs::file_size(zip) / 2);
         },
         -3, "unzip_image fail\n"},
        {"no list, version 120 read from the name",
         [](UsbUpdate &t) { t.image("TQ58_firmware_release_v120.zip", false); }, -3,
         "check_update_file_md5 fail\n"},
        {"no list, no version in the name",
         [](UsbUpdate &t) { t.image("TQ58_firmware_release_1.2.0.zip", false); }, -3,
         "check_update_file_md5 fail\n"},
        {"a script that reports no success",
         [](UsbUpdate &t) {
             t.image("TQ58_firmware_release_1.2.0.zip");
             // Unlike the good script this one writes no /recovery_args, so the common check below
             // that the file is absent holds here too, although the script did run.
             t.recovery("#!/bin/bash\necho 'recovery update failed'\nexit 1\n");
         },
         -3, "main update recovery fail\n"},
        {"no image", [](UsbUpdate &t) { t.box().write("/tmp/udisk0/TQ58_notes.txt", ""); }, -2,
         "Can not find image\n"},
        {"no disk", [](UsbUpdate &t) { t.box().write("/proc/mounts", ""); }, -1, nullptr},
        {"no mount table", [](UsbUpdate &t) { fs::remove(t.sb_.host("/proc/mounts")); }, -1,
         "Error opening /proc/mounts\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Disk, mount table, script and recorded commands are put back first, since cases remove
        // or replace them. The preparation has to come after that, or its changes would be undone.
        fs::remove_all(sb_.host("/tmp/udisk0"));
        box().mkdir("/tmp/udisk0");
        box().write("/proc/mounts", sb_.mount_line("/dev/sda1", sb_.host("/tmp/udisk0"), "vfat"));
        recovery(k_recovery_ok);
        fs::remove(sb_.host("/recovery_args"));
        sb_.clear_commands();
        c.prepare(*this);
        EXPECT_EQ(tq58_udisk_update(), c.result);
        if (c.logged) {
            EXPECT_TRUE(sb_.logged(c.logged)) << sb_.log();
        }
        EXPECT_FALSE(rebooted());
        EXPECT_FALSE(box().exists("/recovery_args"));
    }
}

TEST_F(UsbUpdate, ImagesHoldingMoreThanFilesAndFoldersRunNoScriptAndLeaveNoTree)
{
    // what a link could reach: a file of the box's data
    box().write("/keep/precious", "kept");
    // md5sum prints the 32 hex digits of the digest and then the file name; only the digits are
    // wanted.
    const std::string precious_md5 = run_output({"md5sum", sb_.host("/keep/precious")}).substr(0, 32);
    const struct {
        const char *what;
        const char *link; /* in /src */
        std::string target;
        bool listed;      /* in md5_file_info.txt with the digest of what it reaches */
    } cases[] = {
        {"an absolute link", "data", "/usr/data", false},
        {"an absolute link to the box's file, listed", "boot/cfg", sb_.host("/keep/precious"), true},
        // from TQ58_update_images/boot/ four steps up is the box root
        {"a relative link leading out, listed", "boot/cfg", "../../../../keep/precious", true},
        {"a link that stays inside", "boot/k2", "kernel.bin", false},
    };
    // A listed link carries the right digest of the file it reaches, so a checksum check that
    // follows links would pass. Only the search for links can refuse such an image, and it refuses
    // even a link that stays inside the tree.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sb_.host("/tmp/udisk0"));
        box().mkdir("/tmp/udisk0");
        fs::remove(sb_.host("/recovery_args"));
        sb_.clear_commands();
        const std::string src = sb_.host("/src");
        fs::create_symlink(c.target, src + "/" + c.link);
        run("cd '" + src + "' && md5sum rootfs.img boot/kernel.bin >md5_file_info.txt");
        if (c.listed)
            run("echo '" + precious_md5 + "  " + c.link + "' >>'" + src + "/md5_file_info.txt'");
        const std::string tmp = sb_.host("/image.zip");
        fs::remove(tmp);
        // Without --symlinks zip would store the content of the linked file, and the image would
        // hold no link at all.
        run("cd '" + src + "' && zip -q --symlinks -r '" + tmp + "' .");
        fs::remove(src + "/" + c.link);
        // the archive holds the link as a link
        run("unzip -Z '" + tmp + "' | grep -q '^l.* " + c.link + "$'");
        fs::rename(tmp, sb_.host("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip"));

        EXPECT_EQ(tq58_udisk_update(), -3); // the menu shows "FAIL  1"
        EXPECT_TRUE(sb_.logged("update tree holds a link: " + images() + "/" + c.link + "\n")) << sb_.log();
        EXPECT_FALSE(box().exists("/recovery_args")) << "the script ran";
        // symlink_status does not follow links, so even a dangling link left under this name would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(images()))) << "the unpacked tree is left";
        EXPECT_FALSE(rebooted());
        EXPECT_EQ(box().read("/keep/precious"), "kept");
    }

    // a fifo in the tree an image is made of: zip skips it, so the image
    // holds plain files only and installs as any other
    fs::remove_all(sb_.host("/tmp/udisk0"));
    box().mkdir("/tmp/udisk0");
    ASSERT_EQ(mkfifo(sb_.host("/src/boot/pipe").c_str(), 0644), 0);
    // The fifo never blocks this step: the list names its two files explicitly, so md5sum does not
    // open the pipe.
    image("TQ58_firmware_release_1.3.0.zip");
    fs::remove(sb_.host("/src/boot/pipe"));
    EXPECT_EQ(tq58_udisk_update(), 0);
    EXPECT_EQ(box().read("/recovery_args"), "1\n" + images() + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(images() + "/boot/pipe")));
    EXPECT_TRUE(rebooted());
}

TEST_F(UsbUpdate, AnOldImageWithoutAListAndALibraryReset)
{
    // below 120 an image without a list is installed unchecked; "_v1."
    // removes the song library before the reboot
    image("TQ58_firmware_release_v119.zip", false);
    EXPECT_EQ(tq58_udisk_update(), 0);
    EXPECT_TRUE(sb_.logged("will update version: 119\n"));
    EXPECT_TRUE(rebooted());
    // "_v119." does not contain "_v1.": the dot after the number keeps other versions that begin
    // with 1 from resetting the library.
    EXPECT_EQ(box().read("/usr/data/zuvo/db/song.db"), "library");

    // The 119 image must go, or it would be there to be chosen as the newer of the two.
    fs::remove(sb_.host("/tmp/udisk0/TQ58_firmware_release_v119.zip"));
    sb_.clear_commands();
    image("TQ58_firmware_release_v1.zip", false);
    EXPECT_EQ(tq58_udisk_update(), 0);
    EXPECT_TRUE(sb_.logged("will update version: 1\n"));
    EXPECT_TRUE(rebooted());
    EXPECT_FALSE(box().exists("/usr/data/zuvo/db/song.db"));
}

TEST_F(UsbUpdate, NamesFromTheDiskRunNothing)
{
    // Each name would create a file if it reached a shell unquoted: by command substitution, by a
    // semicolon, or by backticks mixed with both kinds of quotes. The images themselves are good
    // and must install as usual.
    for (const std::string name : {"TQ58_$(touch${IFS}PWNED)_0.0.1.zip", "TQ58_;touch PWNED2;_v1.0.zip",
                                   "TQ58_`touch PWNED3` 'x\"_2.0.zip"}) {
        SCOPED_TRACE(name);
        fs::remove_all(sb_.host("/tmp/udisk0"));
        box().mkdir("/tmp/udisk0");
        image(name);
        sb_.clear_commands();
        EXPECT_EQ(tq58_udisk_update(), 0);
        EXPECT_TRUE(rebooted());
        EXPECT_EQ(box().read("/recovery_args"), "1\n" + images() + "\n");
    }
    // The files are looked for wherever such a command could have run: the test's own working
    // directory, the disk and the box root.
    for (const char *f : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_EQ(access(f, F_OK), -1) << f;
        EXPECT_FALSE(box().exists(std::string("/tmp/udisk0/") + f)) << f;
        EXPECT_FALSE(box().exists(std::string("/") + f)) << f;
    }
}

} // namespace
