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

namespace fs = std::filesystem;

BoxRoot::BoxRoot()
{
    if (const char *old = std::getenv("TQ58_ROOT")) {
        had_old_root_ = true;
        old_root_ = old;
    }
    std::string tmpl = (fs::temp_directory_path() / "tq58-root-XXXXXX").string();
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
    if (!std::getenv("TQ58_KEEP_ROOT"))
        fs::remove_all(root_, ec);
}

std::string BoxRoot::path(std::string_view abs) const
{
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
    std::ifstream in(path(abs), std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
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
    fs::create_symlink(binary_path("endpoint/sdk/libyelto.so"), path("/usr/bin/libyelto.so"), ec);
}
