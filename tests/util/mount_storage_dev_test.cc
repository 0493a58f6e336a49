/*
 * Mounting removable storage against the stand-in tools: partition
 * discovery, the NTFS fallbacks, EFI partitions, unmounting, the SD card and
 * the mount-state questions. Nothing here mounts anything: the stand-ins
 * edit the box root's mount table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mount_storage_dev.h"
#include "storage_test_env.h"

namespace {

/* "device mount_point type" of every mount-table line. */
std::vector<std::string> table_of(const std::string &mounts)
{
    std::vector<std::string> out;
    std::istringstream in(mounts);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string dev, mp, type;
        // Lines with fewer than three words are left out, and the mount options after the third
        // word are dropped.
        if (words >> dev >> mp >> type)
            out.push_back(dev + " " + mp + " " + type);
    }
    return out;
}

/* The first word of every stand-in call. */
std::vector<std::string> tools_of(const std::vector<std::string> &commands)
{
    std::vector<std::string> out;
    // Without a blank, find returns npos and substr keeps the whole text, so "blkid" stays "blkid"
    // while "umount /x" becomes "umount".
    for (const auto &c : commands)
        out.push_back(c.substr(0, c.find(' ')));
    return out;
}

// One expected line of the mount table, in the box's own paths. The loop turns device and mount
// point into host paths before it compares.
struct Mounted {
    const char *dev;
    const char *point;
    const char *type;
};

// One run of mount_partition: the device nodes, file systems and EFI partitions set up before it,
// then the result, the mounts, the mount points that must not exist and the order of the tools
// called.
struct MountCase {
    const char *name;
    std::vector<std::string> nodes;
    // A device not named here shows up as vfat. With "none" the plain mount fails.
    std::vector<std::pair<std::string, std::string>> fs;
    std::vector<std::string> efi;
    int result;
    std::vector<Mounted> mounted;
    std::vector<std::string> no_point;
    std::vector<std::string> tools;
};

TEST(MountPartition, DevicesOfTheListAreMountedByTheirPlace)
{
    // The number in the mount point is the place in the device list: sda is 0, sda1 is 1, sda2 is
    // 2. Place 0 is mounted only if it is the sole device. An EFI partition is mounted and taken
    // down again without its number being reused, so sda2 stays on udisk2.
    const MountCase cases[] = {
        {"a lone disk without partition table is mounted whole",
         {"/dev/sda"}, {}, {}, 0,
         {{"/dev/sda", "/tmp/udisk0", "vfat"}}, {}, {"mount", "blkid"}},
        {"two whole disks are both skipped",
         {"/dev/sda", "/dev/sdb"}, {}, {}, -1,
         {}, {"/tmp/udisk0", "/tmp/udisk1"}, {}},
        {"two partitions take the places 1 and 2",
         {"/dev/sda", "/dev/sda1", "/dev/sda2"}, {}, {}, 0,
         {{"/dev/sda1", "/tmp/udisk1", "vfat"}, {"/dev/sda2", "/tmp/udisk2", "vfat"}},
         {"/tmp/udisk0"}, {"mount", "blkid", "mount", "blkid"}},
        {"an EFI partition is taken down again beside a data partition",
         {"/dev/sda", "/dev/sda1", "/dev/sda2"}, {{"/dev/sda2", "ext4"}}, {"/dev/sda1"}, 0,
         {{"/dev/sda2", "/tmp/udisk2", "ext4"}},
         {"/tmp/udisk0", "/tmp/udisk1"}, {"mount", "blkid", "umount", "mount", "blkid"}},
        {"an EFI partition with a longer name is another partition",
         {"/dev/sda", "/dev/sda1"}, {}, {"/dev/sda11"}, 0,
         {{"/dev/sda1", "/tmp/udisk1", "vfat"}}, {}, {"mount", "blkid"}},
        {"an EFI partition alone leaves nothing mounted",
         {"/dev/sda", "/dev/sda1"}, {}, {"/dev/sda1"}, -1,
         {}, {"/tmp/udisk1"}, {"mount", "blkid", "umount"}},
        {"NTFS mounted by the kernel's driver goes to ntfs-3g",
         {"/dev/sda", "/dev/sda1"}, {{"/dev/sda1", "ntfs"}}, {}, 0,
         {{"/dev/sda1", "/tmp/udisk1", "fuseblk"}}, {}, {"mount", "blkid", "umount", "ntfs-3g"}},
        {"NTFS that mount refuses goes to ntfs-3g",
         {"/dev/sda", "/dev/sda1"}, {{"/dev/sda1", "none"}}, {}, 0,
         {{"/dev/sda1", "/tmp/udisk1", "fuseblk"}}, {}, {"mount", "ntfs-3g"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StorageBox sb;
        sb.add_nodes(c.nodes);
        for (const auto &[dev, fs] : c.fs)
            sb.set_fs(dev, fs);
        for (const auto &dev : c.efi)
            sb.set_efi(dev);

        // The result is 0 as soon as one device stays mounted. An EFI partition that is taken down
        // does not count, so it gives -1 when alone.
        EXPECT_EQ(mount_partition(), c.result);

        std::vector<std::string> want;
        for (const auto &m : c.mounted) {
            want.push_back(sb.host(m.dev) + " " + sb.host(m.point) + " " + m.type);
            EXPECT_TRUE(sb.box().exists(m.point)) << m.point;
        }
        // The whole table is compared, in order, so an extra mount or one left over from a
        // fallback fails as well.
        EXPECT_EQ(table_of(sb.mounts()), want);
        for (const auto &p : c.no_point)
            EXPECT_FALSE(sb.box().exists(p)) << p;
        // The order of the tools shows the path taken. For NTFS, blkid before umount means that
        // mount had worked and the type led to the change; without blkid, mount itself had failed.
        EXPECT_EQ(tools_of(sb.commands()), c.tools);
    }
}

TEST(MountPartition, ToolsGetTheBoxPathsAndOptionsForOutsideMedia)
{
    StorageBox sb;
    sb.add_nodes({"/dev/sda", "/dev/sda1"});
    sb.set_fs("/dev/sda1", "ntfs");
    ASSERT_EQ(mount_partition(), 0);
    std::string dev = sb.host("/dev/sda1"), mp = sb.host("/tmp/udisk1");
    // nosuid and nodev must be given in both calls. The NTFS fallback mounts anew, so the options
    // of the first mount would not carry over to it.
    EXPECT_EQ(sb.commands(), (std::vector<std::string>{
                                 "mount -o iocharset=utf8,nosuid,nodev " + dev + " " + mp,
                                 "blkid",
                                 "umount " + mp,
                                 "ntfs-3g -o utf8,nosuid,nodev " + dev + " " + mp,
                             }));
    EXPECT_TRUE(sb.logged("start mount device: /dev/sda1\n"));
    EXPECT_TRUE(sb.logged("first mount get filesystem type: ntfs\n"));
    EXPECT_TRUE(sb.logged("use ntfs re-mount device: " + dev + " to " + mp + " success\n"));
}

TEST(MountPartition, RetriesOffGiveUpBeforeAnyCommand)
{
    StorageBox sb;
    sb.add_nodes({"/dev/sda", "/dev/sda1"});
    // The switch outlives the call and the StorageBox, so it is set back to 1 below. The checks
    // between are EXPECT, which do not leave the test early and skip that.
    set_mount_retry(0);
    EXPECT_EQ(mount_partition(), -1);
    EXPECT_EQ(mount_udisk(), -1);
    set_mount_retry(1);
    // mount_udisk starts with unmounting, but nothing is mounted here, so not even sync is called.
    EXPECT_EQ(tools_of(sb.commands()), std::vector<std::string>{});
    EXPECT_TRUE(sb.logged("do not retry mount partition\n"));
    EXPECT_TRUE(sb.logged("mount_partition failed\n"));
}

TEST(MountUdisk, TakesDownWhatWasMountedAndMountsAgain)
{
    StorageBox sb;
    sb.add_nodes({"/dev/sda", "/dev/sda1"});
    sb.box().mkdir("/tmp/udisk1");
    // Puts the partition into the table as already mounted, so that mount_udisk has something to
    // take down first.
    sb.add_mount(sb.host("/dev/sda1"), sb.host("/tmp/udisk1"), "vfat");
    EXPECT_EQ(mount_udisk(), 0);
    // sync comes before umount, so written data reaches the disk first. The new mount follows only
    // once the old one is gone.
    EXPECT_EQ(tools_of(sb.commands()),
              (std::vector<std::string>{"sync", "umount", "mount", "blkid"}));
    EXPECT_EQ(table_of(sb.mounts()),
              std::vector<std::string>{sb.host("/dev/sda1") + " " + sb.host("/tmp/udisk1") + " vfat"});
}

TEST(UnmountUdisk, EveryUsbDiskMountGoesAndOnlyItsEmptyMountPoint)
{
    StorageBox sb;
    sb.box().mkdir("/tmp/udisk1");
    // This file lies in the mount point folder itself, so the folder is not empty after umount and
    // cannot be removed.
    sb.box().write("/tmp/udisk2/left behind.flac", "x");
    sb.box().mkdir("/tmp/sdcard");
    sb.box().write("/proc/mounts", "proc /proc proc rw 0 0\n");
    sb.add_mount(sb.host("/dev/sda1"), sb.host("/tmp/udisk1"), "vfat");
    sb.add_mount(sb.host("/dev/sdb1"), sb.host("/tmp/udisk2"), "fuseblk");
    sb.add_mount(sb.host("/dev/mmcblk0p1"), sb.host("/tmp/sdcard"), "vfat");

    EXPECT_EQ(unmount_udisk(), 0);

    // sync runs again before every umount, not once for the whole round.
    EXPECT_EQ(sb.commands(), (std::vector<std::string>{
                                 "sync", "umount " + sb.host("/tmp/udisk1"),
                                 "sync", "umount " + sb.host("/tmp/udisk2")}));
    // The SD card and proc lines stay, as unmount_udisk picks its lines by USB disk device.
    EXPECT_EQ(table_of(sb.mounts()),
              (std::vector<std::string>{"proc /proc proc", sb.host("/dev/mmcblk0p1") + " " +
                                                               sb.host("/tmp/sdcard") + " vfat"}));
    EXPECT_FALSE(sb.box().exists("/tmp/udisk1"));
    // Never "rm -rf": what a mount point still holds stays.
    EXPECT_EQ(sb.box().read("/tmp/udisk2/left behind.flac"), "x");
    EXPECT_TRUE(sb.box().exists("/tmp/sdcard"));
    // the log names the mount point as the box does
    EXPECT_TRUE(sb.logged("umount /tmp/udisk1 succeeded\n"));
}

TEST(UnmountUdisk, UnusualMountPointsAreQuotedAndUnescaped)
{
    StorageBox sb;
    // The blank and the semicolon would split the command if the path reached a shell unquoted.
    sb.box().mkdir("/tmp/my disk;x");
    // The kernel writes a blank in a mount point as \040.
    sb.box().write("/proc/mounts", sb.host("/dev/sda1") + " " + sb.host("/tmp/my\\040disk;x") +
                                       " vfat rw 0 0\n");
    EXPECT_EQ(unmount_udisk(), 0);
    // umount gets the name with a real blank. With \040 left in it, neither umount nor the removal
    // of the folder would find the path.
    EXPECT_EQ(sb.commands_of("umount"),
              std::vector<std::string>{"umount " + sb.host("/tmp/my disk;x")});
    EXPECT_FALSE(sb.box().exists("/tmp/my disk;x"));
}

TEST(MountState, WithoutMountTable)
{
    StorageBox sb;
    std::remove(sb.host("/proc/mounts").c_str());
    // A table that cannot be read gives -1, unlike an empty one, which gives 0 in the test below.
    EXPECT_EQ(check_disk_is_mounted(), -1);
    EXPECT_EQ(unmount_udisk(), -1);
}

TEST(MountState, DiskIsMountedByTheDevicesOfTheTable)
{
    // USB disks count whole or as a partition, but of an SD card only the partition does:
    // mmcblk0p1 gives 1 and mmcblk0 gives 0. Flash such as mtdblock3 is no removable disk.
    const struct {
        const char *table;
        int result;
    } cases[] = {
        {"", 0},
        {"proc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", 0},
        {"/dev/sda1 /tmp/udisk1 vfat rw 0 0\n", 1},
        {"/dev/mmcblk0p1 /tmp/sdcard vfat rw 0 0\n", 1},
        {"/dev/mmcblk0 /tmp/sdcard vfat rw 0 0\n", 0},
        {"/dev/mtdblock3 /usr/data jffs2 rw 0 0\n/dev/sdb /tmp/udisk0 exfat rw 0 0\n", 1},
    };
    for (const auto &c : cases) {
        StorageBox sb;
        sb.box().write("/proc/mounts", c.table);
        EXPECT_EQ(check_disk_is_mounted(), c.result) << c.table;
    }
}

TEST(MountState, CountsOfDeviceNodesAndMountPoints)
{
    StorageBox sb;
    EXPECT_EQ(check_udisk_partition_num(), 0);
    EXPECT_EQ(check_udisk_mount_partition_num(), 0);

    sb.add_nodes({"/dev/sda", "/dev/sda1", "/dev/sda2", "/dev/mmcblk0", "/dev/null"});
    sb.box().mkdir("/tmp/udisk1");
    sb.box().mkdir("/tmp/udisk2");
    sb.box().mkdir("/tmp/sdcard");
    // A folder of that name on a mounted disk is no mount point.
    sb.box().mkdir("/tmp/udisk2/udisk_backup");
    // The three are sda, sda1 and sda2: despite the name, the whole disk is counted too. The SD
    // card and /dev/null are not.
    EXPECT_EQ(check_udisk_partition_num(), 3);
    // udisk1 and udisk2 count as folders directly under /tmp, with no look at the mount table,
    // which has no line for them.
    EXPECT_EQ(check_udisk_mount_partition_num(), 2);
}

TEST(SdCard, MountsItsPartitionElseTheWholeCard)
{
    // The partition is preferred, and the whole card is taken when there is none. Without a card
    // the result is still 0, so it does not tell whether anything was mounted.
    const struct {
        std::vector<std::string> nodes;
        const char *dev; /* null: nothing mounted */
    } cases[] = {
        {{"/dev/mmcblk0", "/dev/mmcblk0p1"}, "/dev/mmcblk0p1"},
        {{"/dev/mmcblk0"}, "/dev/mmcblk0"},
        {{}, nullptr},
    };
    for (const auto &c : cases) {
        StorageBox sb;
        sb.add_nodes(c.nodes);
        EXPECT_EQ(mount_sdcard(), 0);
        if (!c.dev) {
            EXPECT_EQ(sb.commands(), std::vector<std::string>{});
            EXPECT_FALSE(sb.box().exists("/tmp/sdcard"));
            continue;
        }
        // A single mount and no blkid: the card goes through neither the EFI check nor the NTFS
        // fallback that USB disks get.
        EXPECT_EQ(sb.commands(), std::vector<std::string>{"mount -o iocharset=utf8,nosuid,nodev " +
                                                          sb.host(c.dev) + " " +
                                                          sb.host("/tmp/sdcard")});
        EXPECT_TRUE(sb.box().exists("/tmp/sdcard"));
    }
}

TEST(SdCard, RemountAndUnmount)
{
    StorageBox sb;
    sb.add_nodes({"/dev/mmcblk0", "/dev/mmcblk0p1"});
    sb.box().mkdir("/tmp/sdcard");
    sb.add_mount(sb.host("/dev/mmcblk0p1"), sb.host("/tmp/sdcard"), "vfat");
    EXPECT_EQ(mount_sdcard(), 0);
    // The old mount is taken down first, so the card does not end up in the table twice. Unlike
    // for USB disks, no sync is called.
    EXPECT_EQ(tools_of(sb.commands()), (std::vector<std::string>{"umount", "mount"}));
    EXPECT_EQ(check_disk_is_mounted(), 1);

    // Clears the calls made by mounting, so that the list below shows those of the unmount alone.
    sb.clear_commands();
    EXPECT_EQ(unmount_sdcard(), 0);
    EXPECT_EQ(sb.commands(), std::vector<std::string>{"umount " + sb.host("/tmp/sdcard")});
    EXPECT_FALSE(sb.box().exists("/tmp/sdcard"));
    EXPECT_EQ(check_disk_is_mounted(), 0);

    // Not mounted: umount fails and nothing else happens.
    EXPECT_EQ(unmount_sdcard(), 0);
}

TEST(Texts, CopyWithoutNewlines)
{
    // Skipped newlines do not use up room: "abc\ndef" with room for 4 gives "abcd", although the
    // fourth character read is the newline.
    const struct {
        const char *src;
        size_t room;
        std::string out;
    } cases[] = {
        {"ab\ncd\n", 16, "abcd"},
        {"\n\n", 16, ""},
        {"abc\ndef", 4, "abcd"},
        {"", 4, ""},
    };
    for (const auto &c : cases) {
        char dst[16];
        // The filler makes the first byte after the copy visible: it must still be '#', which
        // proves that neither a terminator nor a character too many was written.
        std::fill(std::begin(dst), std::end(dst), '#');
        // The returned length is the sole mark of where the text ends, so callers must use it or
        // add the terminator themselves.
        size_t n = copy_without_newlines(c.src, dst, c.room);
        EXPECT_EQ(std::string(dst, n), c.out);
        EXPECT_EQ(dst[n], '#') << "no terminator is added";
    }
}

} // namespace
