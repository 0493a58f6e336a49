/*
 * box_root.cc - temporary box roots for tests.
 */
#include "box_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "box.h"
#include "run_command.h"

namespace fs = std::filesystem;

// Each instance creates a fresh temporary folder, points TQ58_ROOT at it and fills it with files
// on request; the destructor puts the old environment back and deletes the folder. The layout
// methods go through path(), which prefixes the root, and overwrite what they find. Because
// TQ58_ROOT belongs to the whole process, nested roots must end in reverse order of their
// creation.
BoxRoot::BoxRoot() : BoxRoot("tq58-root-XXXXXX") {}

BoxRoot::BoxRoot(std::string_view name_template)
{
    // The flag keeps a variable set to an empty string apart from one that was not set, so that
    // the destructor can restore either state.
    if (const char *old = std::getenv("TQ58_ROOT")) {
        had_old_root_ = true;
        old_root_ = old;
    }
    std::string tmpl = (fs::temp_directory_path() / std::string(name_template)).string();
    // mkdtemp replaces the trailing X's in place, hence the writable buffer. A failure throws
    // before the environment is touched, so nothing needs undoing.
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char *d : {"/usr/data/zuvo/db", "/usr/data/zuvo/log", "/usr/data/zuvo/wifi",
                          "/usr/project/config", "/etc/product_version", "/proc", "/sys/class",
                          "/dev/input", "/tmp", "/var/log"})
        fs::create_directories(root_ + d);
    setenv("TQ58_ROOT", root_.c_str(), 1);
    box_root_reload();
}

BoxRoot::~BoxRoot()
{
    if (had_old_root_)
        setenv("TQ58_ROOT", old_root_.c_str(), 1);
    else
        unsetenv("TQ58_ROOT");
    box_root_reload();
    std::error_code ec;
    // Setting TQ58_KEEP_ROOT to any value, even an empty one, leaves the folder for inspection.
    // The error code overload keeps a failed removal from throwing out of the destructor.
    if (!std::getenv("TQ58_KEEP_ROOT"))
        fs::remove_all(root_, ec);
}

std::string BoxRoot::path(std::string_view abs) const
{
    // Plain concatenation is needed: joining with the filesystem "/" operator would drop the root,
    // as the right side is absolute. abs must therefore begin with "/".
    return root_ + std::string(abs);
}

void BoxRoot::write(std::string_view abs, std::string_view content) const
{
    fs::path p = path(abs);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string BoxRoot::read(std::string_view abs) const
{
    return read_file(path(abs));
}

// out is emptied first, so a failed open never leaves old content behind. An empty file gives true
// and "", which only this form tells apart from a missing one.
bool read_file(const std::string &path, std::string &out)
{
    out.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

std::string read_file(const std::string &path)
{
    std::string out;
    read_file(path, out);
    return out;
}

bool BoxRoot::exists(std::string_view abs) const
{
    return fs::exists(path(abs));
}

void BoxRoot::mkdir(std::string_view abs) const
{
    fs::create_directories(path(abs));
}

std::string BoxRoot::command_log() const
{
    return read("/var/log/commands.log");
}

void BoxRoot::lay_out_network() const
{
    const fs::path pages = source_path("rootfs/usr/data/zuvo/wifi");
    fs::create_directories(path("/usr/data/zuvo/wifi"));
    for (const auto &e : fs::directory_iterator(pages))
        fs::copy_file(e.path(), path("/usr/data/zuvo/wifi/" + e.path().filename().string()),
                      fs::copy_options::overwrite_existing);
    const std::string conf = path("/usr/data/wpa_supplicant.conf");
    fs::copy_file(source_path("rootfs/usr/data/wpa_supplicant.conf"), conf,
                  fs::copy_options::overwrite_existing);
    // Sets exactly 0600, whatever mode the copy took over from the source tree.
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    for (const char *script : {"/usr/bin/wifi_up.sh", "/usr/bin/wifi_down.sh",
                               "/usr/bin/wifi_ap_mode_start.sh", "/usr/bin/wifi_ap_mode_stop.sh",
                               "/usr/sbin/ntpd"}) {
        fs::path at = path(script);
        fs::create_directories(at.parent_path());
        std::error_code ec;
        // create_symlink fails on a name that is taken, so an earlier link goes first; remove
        // deletes the link itself, not the script it points to.
        fs::remove(at, ec);
        // script brings its own leading slash: "/usr/bin/wifi_up.sh" links to
        // tests/bin/box/usr/bin/wifi_up.sh in the source tree.
        fs::create_symlink(source_path(std::string("tests/bin/box") + script), at);
    }
}

std::string source_path(std::string_view rel)
{
    return std::string(TQ58_SOURCE_ROOT) + "/" + std::string(rel);
}

std::string binary_path(std::string_view rel)
{
    return std::string(TQ58_BINARY_ROOT) + "/" + std::string(rel);
}

void BoxRoot::led_chain() const
{
    write("/dev/ws2812_pwm", "");
    for (const char *name : {"request", "free", "config", "enable"})
        write(std::string("/sys/devices/platform/ahb2/134c0000.pwm/") + name, "");
}

void BoxRoot::sound_card() const
{
    write("/proc/asound/cards", " 0 [tq58           ]: tq58 - tq58\n"
                                "                      tq58\n");
    for (const char *ctl : {"LO0_MUX", "LO2_MUX", "LO3_MUX"})
        write(std::string("/var/mixer/card0/") + ctl, "0\n");
}

bool BoxRoot::lay_out_player(const PlayerFiles &what) const
{
    sound_card();
    if (what.log)
        write("/usr/data/zuvo/log/zlog.conf",
              read_file(source_path("rootfs/usr/data/zuvo/log/zlog.conf")));
    const std::string dic = binary_path("rootfs/usr/data/zuvo/db/dic.db");
    // A build without the dictionary is skipped silently and does not make the result false.
    if (what.dictionary && fs::exists(dic))
        fs::copy_file(dic, path("/usr/data/zuvo/db/dic.db"), fs::copy_options::overwrite_existing);
    if (what.leds)
        led_chain();
    // The path is quoted because a root may have blanks in its name. CREATE TABLE fails if the
    // table is already there, so a second call with local_mode on the same root returns false.
    if (what.local_mode)
        return run_shell("sqlite3 " + shell_quote(path("/usr/data/zuvo/db/sysconfig.db")) +
                            " 'CREATE TABLE SYSCONFIG(ID INT PRIMARY KEY, WORK_MODE INT);"
                            " INSERT INTO SYSCONFIG VALUES(1, 1);'") == 0;
    return true;
}

// Works on the root that is current in the process, not on a given BoxRoot. Links are named by the
// file name alone, so a later host file with the same name in another folder replaces the earlier
// link.
std::string box_file(const std::string &host)
{
    std::string in_box = box_path_from_host(host);
    if (!in_box.empty())
        return in_box;
    const std::string abs = "/tmp/files/" + std::filesystem::path(host).filename().string();
    std::error_code ec;
    std::filesystem::create_directories(box_path("/tmp/files"), ec);
    std::filesystem::remove(box_path(abs), ec);
    std::filesystem::create_symlink(host, box_path(abs), ec);
    return abs;
}

void BoxRoot::yelto_configs() const
{
    const fs::path from = source_path("rootfs/usr/project/config/yelto");
    fs::create_directories(path("/usr/project/config/yelto"));
    for (const auto &entry : fs::directory_iterator(from))
        fs::copy_file(entry.path(), path("/usr/project/config/yelto/") + entry.path().filename().string(),
                      fs::copy_options::overwrite_existing);
    fs::create_directories(path("/usr/bin"));
    std::error_code ec;
    fs::remove(path("/usr/bin/libyelto.so"), ec);
    // A link can be made even when its target has not been built, and errors end in ec, so tests
    // without the endpoint library still get their configuration files.
    fs::create_symlink(binary_path("endpoint/sdk/libyelto.so"), path("/usr/bin/libyelto.so"), ec);
    /* the script host beside the library, as on the box (the library
     * starts the one beside its own file with links followed: the build
     * tree's, which this link names) */
    fs::remove(path("/usr/bin/klot-script-host"), ec);
    fs::create_symlink(binary_path("endpoint/sdk/klot-script-host"), path("/usr/bin/klot-script-host"), ec);
}
