/*
 * The storage code's waits, which take seconds by design: a busy mount tried
 * five times, and a partition that neither mount nor ntfs-3g can mount.
 * Apart from the fast cases so that both run in parallel with them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount_storage_dev.h"
#include "storage_test_env.h"

namespace {

TEST(UnmountUdisk, BusyMountIsTriedFiveTimesAndStays)
{
    StorageBox sb;
    sb.box().mkdir("/tmp/udisk1");
    sb.add_mount(sb.host("/dev/sda1"), sb.host("/tmp/udisk1"), "vfat");
    sb.set_busy("/tmp/udisk1");

    EXPECT_EQ(unmount_udisk(), 0);

    EXPECT_EQ(sb.commands_of("umount"),
              std::vector<std::string>(5, "umount " + sb.host("/tmp/udisk1")));
    EXPECT_EQ(sb.commands_of("sync").size(), 5u);
    EXPECT_TRUE(sb.box().exists("/tmp/udisk1"));
    EXPECT_NE(sb.mounts().find(sb.host("/tmp/udisk1")), std::string::npos);
    EXPECT_TRUE(sb.logged("umount failed with exit code 1\n"));
    EXPECT_TRUE(sb.logged("The device is busy or still in use.\n"));
    EXPECT_TRUE(sb.logged("umount failed after 5 attempts\n"));
}

TEST(MountPartition, UnmountablePartitionTimesOutAndTheOtherOneCounts)
{
    StorageBox sb;
    sb.add_nodes({"/dev/sda", "/dev/sda1", "/dev/sda2"});
    sb.set_fs("/dev/sda1", "none");
    sb.ntfs3g_fails();

    EXPECT_EQ(mount_partition(), 0);

    std::string dev = sb.host("/dev/sda1"), mp = sb.host("/tmp/udisk1");
    EXPECT_TRUE(sb.logged("mount failed with exit code 32, retry use ntfs to mount\n"));
    EXPECT_TRUE(sb.logged("use ntfs re-mount device: " + dev + " to " + mp + " timeout\n"));
    EXPECT_FALSE(sb.box().exists("/tmp/udisk1"));
    EXPECT_TRUE(sb.box().exists("/tmp/udisk2"));
    EXPECT_EQ(sb.mounts().find(mp), std::string::npos);
}

} // namespace
