/*
 * storage_test_env.cc - the scripted effects of the storage stand-in tools
 * and the box root they work in.
 */
#include "storage_test_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "util.h"

namespace {

/* Each effect runs with the tool's arguments under bash (tests/bin/lib). */
const char k_mount[] = R"sh(dev="$3"; mp="$4"
fs=$(cat "$TQ58_ROOT/fixture/fs/$(basename "$dev")" 2>/dev/null || echo vfat)
if [ "$fs" = none ]; then echo "mount: wrong fs type on $dev" >&2; exit 32; fi
echo "${dev// /\\040} ${mp// /\\040} $fs rw,nosuid,nodev 0 0" >>"$TQ58_ROOT/proc/mounts"
)sh";

/* The table holds a blank as \040, as the kernel writes it. */
const char k_umount[] = R"sh(mp="$1"; t="$TQ58_ROOT/proc/mounts"; export M="${mp// /\\040}"
if [ -e "$TQ58_ROOT/fixture/busy/$(basename "$mp")" ]; then echo "umount: $mp: target is busy" >&2; exit 1; fi
if ! awk '$2 == ENVIRON["M"] { f = 1 } END { exit !f }' "$t"; then echo "umount: $mp: not mounted" >&2; exit 32; fi
awk '$2 != ENVIRON["M"]' "$t" >"$t.new" && mv "$t.new" "$t"
)sh";

// The fixture file makes the tool exit 1 before it touches the mount table; otherwise the third
// and fourth arguments are recorded as a fuseblk mount.
const char k_ntfs3g[] = R"sh([ -e "$TQ58_ROOT/fixture/ntfs3g-fails" ] && exit 1
echo "$3 $4 fuseblk rw,nosuid,nodev,relatime,user_id=0,group_id=0,allow_other,blksize=4096 0 0" >>"$TQ58_ROOT/proc/mounts"
)sh";

// Without a fixture the tool prints nothing and still succeeds, as cat's error is hidden and the
// exit is fixed at 0.
const char k_blkid[] = R"sh(cat "$TQ58_ROOT/fixture/blkid" 2>/dev/null
exit 0
)sh";

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

StorageBox::StorageBox()
{
    box_.write("/standin/mount", k_mount);
    box_.write("/standin/umount", k_umount);
    box_.write("/standin/ntfs-3g", k_ntfs3g);
    box_.write("/standin/blkid", k_blkid);
    box_.write("/proc/mounts", "");
    box_.mkdir("/dev");
    box_.mkdir("/fixture/fs");
    box_.mkdir("/fixture/busy");
    const char *path = getenv("PATH");
    old_path_ = path ? path : "";
    // The box's /bin goes ahead of the old PATH, so a tool looked up by name is found there first,
    // while bash, awk and the like still come from the machine.
    setenv("PATH", (box_.path("/bin") + ":" + old_path_).c_str(), 1);
    box_.write(TQ58_LOG_CONF, "[formats]\nplain = \"%m\"\n[rules]\nmy_cat.DEBUG \"" +
                                  box_.path("/var/log/test.log") + "\"; plain\n");
    log_init(nullptr);
}

StorageBox::~StorageBox()
{
    // Logging ends in the destructor's body, while box_ still exists; members are destroyed only
    // after it.
    log_fini();
    setenv("PATH", old_path_.c_str(), 1);
}

void StorageBox::add_nodes(const std::vector<std::string> &nodes) const
{
    for (const auto &n : nodes)
        box_.write(n, "");
}

void StorageBox::set_fs(const std::string &dev, const std::string &fs) const
{
    box_.write("/fixture/fs/" + base_name(dev), fs);
}

void StorageBox::ntfs3g_fails() const
{
    box_.write("/fixture/ntfs3g-fails", "");
}

void StorageBox::set_efi(const std::string &dev) const
{
    // The list is read back and rewritten one line longer, so several calls add up.
    std::string lines = box_.read("/fixture/blkid");
    lines += host(dev) + ": UUID=\"67E3-17ED\" TYPE=\"vfat\" PARTLABEL=\"EFI System Partition\"\n";
    box_.write("/fixture/blkid", lines);
}

void StorageBox::set_busy(const std::string &mount_point) const
{
    box_.write("/fixture/busy/" + base_name(mount_point), "");
}

void StorageBox::add_mount(const std::string &device, const std::string &mount_point,
                           const std::string &type) const
{
    box_.write("/proc/mounts", mounts() + mount_line(device, mount_point, type));
}

std::string StorageBox::mount_line(const std::string &dev, const std::string &mount_point,
                                   const std::string &type) const
{
    // The fields go in as given: a blank in a path must already be \040, or it would split the
    // field that umount's awk compares.
    return dev + " " + mount_point + " " + type + " rw,nosuid,nodev 0 0\n";
}

std::vector<std::string> StorageBox::commands() const
{
    std::vector<std::string> out;
    std::istringstream in(box_.command_log());
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> StorageBox::commands_of(const std::string &tool) const
{
    std::vector<std::string> out;
    for (const auto &c : commands())
        if (c == tool || c.rfind(tool + " ", 0) == 0)
            out.push_back(c);
    return out;
}

void StorageBox::clear_commands() const
{
    box_.write("/var/log/commands.log", "");
}

std::string StorageBox::log() const
{
    return box_.read("/var/log/test.log");
}
