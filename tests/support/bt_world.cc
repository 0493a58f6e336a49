/*
 * bt_world.cc - the scripted Bluetooth world's files and stand-ins.
 */
#include "bt_world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <sstream>

namespace {

// Peers and the stream are kept as small files under /bt in the box root, one value per file;
// setters rewrite them and getters read them afresh, with no copy held in memory. Flags are stored
// as exactly "yes" or "no" without a newline, which peer() relies on when it compares them.
std::string yes_no(bool on)
{
    return on ? "yes" : "no";
}

/* "11:22:33:44:55:66" -> "11_22_33_44_55_66". */
std::string underscored(std::string addr)
{
    for (char &c : addr)
        if (c == ':')
            c = '_';
    return addr;
}

} // namespace

// The low 16 bits of i fill the last two bytes, so 258 (0x0102) gives "00:11:22:33:01:02".
// Addresses differ for i from 0 to 65535 and repeat after that.
std::string bt_numbered_addr(int i)
{
    char a[18];
    snprintf(a, sizeof a, "00:11:22:33:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
    return a;
}

// Only a reference to the box is kept, so the box must outlive this object.
BtWorld::BtWorld(const BoxRoot &box) : box_(box)
{
    box_.mkdir("/bt/peers");
    box_.mkdir("/bt/stream");
    // Each file written here just hands over to the script in the source tree, passing its
    // arguments on unchanged.
    for (const char *tool : {"bluetoothctl", "bluealsa-cli"})
        box_.write(std::string("/standin/") + tool,
                   "exec bash '" + source_path("tests/support/bt_world/") + tool + ".sh' \"$@\"\n");
    box_.write("/usr/project/bluetoothd",
               "#!/usr/bin/env bash\n. '" + source_path("tests/bin/lib/standin.sh") +
                   "'\nstandin_default \"$@\"\n");
    // write() makes a plain file without execute permission, which a program started by its path
    // needs.
    chmod(box_.path("/usr/project/bluetoothd").c_str(), 0755);
    box_.write("/sys/class/rfkill/rfkill0/state", "1\n");
    box_.write("/lib/firmware/bt_bcm/BCM4345C5_003.006.006.1055.1114.hcd", "firmware");
    box_.write("/dev/ttyS0", "");
}

std::string BtWorld::dir(const std::string &addr) const
{
    return "/bt/peers/" + addr;
}

void BtWorld::add_peer(const BtPeer &p)
{
    box_.write(dir(p.addr) + "/name", p.name);
    box_.write(dir(p.addr) + "/paired", yes_no(p.paired));
    box_.write(dir(p.addr) + "/trusted", yes_no(p.trusted));
    box_.write(dir(p.addr) + "/connected", yes_no(p.connected));
    // The address joins the order list last, when the peer's own files are complete. Adding the
    // same address twice would list it twice.
    box_.write("/bt/order", box_.read("/bt/order") + p.addr + "\n");
}

void BtWorld::remove_peer(const std::string &addr)
{
    std::string order = box_.read("/bt/order"), kept, line;
    std::istringstream in(order);
    while (std::getline(in, line))
        if (line != addr)
            kept += line + "\n";
    box_.write("/bt/order", kept);
    // rmdir removes only an empty folder, so any new per-peer file must be added to this list.
    for (const char *f : {"name", "paired", "trusted", "connected", "refuses"})
        ::remove(box_.path(dir(addr) + "/" + f).c_str());
    ::rmdir(box_.path(dir(addr)).c_str());
}

void BtWorld::set_connected(const std::string &addr, bool on)
{
    box_.write(dir(addr) + "/connected", yes_no(on));
}

void BtWorld::set_paired(const std::string &addr, bool on)
{
    box_.write(dir(addr) + "/paired", yes_no(on));
}

void BtWorld::refuse_connect(const std::string &addr)
{
    box_.write(dir(addr) + "/refuses", "");
}

BtPeer BtWorld::peer(const std::string &addr) const
{
    BtPeer p;
    // The name file marks whether a peer exists; without it the default BtPeer with its empty addr
    // is returned.
    if (!box_.exists(dir(addr) + "/name"))
        return p;
    p.addr = addr;
    p.name = box_.read(dir(addr) + "/name");
    p.paired = box_.read(dir(addr) + "/paired") == "yes";
    p.trusted = box_.read(dir(addr) + "/trusted") == "yes";
    p.connected = box_.read(dir(addr) + "/connected") == "yes";
    return p;
}

std::string BtWorld::discoverable() const
{
    std::string d = box_.read("/bt/discoverable");
    while (!d.empty() && d.back() == '\n')
        d.pop_back();
    return d;
}

void BtWorld::set_stream(const std::string &addr, const std::string &codec,
                         const std::string &format, int channels, int rate, bool headphones)
{
    // For a phone at 11:22:33:44:55:66 this gives
    // "/org/bluealsa/hci0/dev_11_22_33_44_55_66/a2dpsnk/source".
    std::string path = "/org/bluealsa/hci0/dev_" + underscored(addr) +
                       (headphones ? "/a2dpsrc/sink" : "/a2dpsnk/source");
    box_.write("/bt/stream/dev", underscored(addr));
    // Transport and mode are opposites: for headphones the box is the A2DP source while its PCM is
    // a sink, and for a phone the reverse.
    box_.write("/bt/stream/transport", headphones ? "source" : "sink");
    box_.write("/bt/stream/mode", headphones ? "sink" : "source");
    box_.write("/bt/stream/format", format);
    box_.write("/bt/stream/channels", std::to_string(channels));
    box_.write("/bt/stream/rate", std::to_string(rate));
    box_.write("/bt/stream/codec", codec);
    /* The path last: a listed stream is a whole one. */
    box_.write("/bt/stream/path", path);
}

// Removing the path file alone ends the stream; the other values stay until the next set_stream
// overwrites them.
void BtWorld::clear_stream()
{
    ::remove(box_.path("/bt/stream/path").c_str());
}

std::string BtWorld::stream_path() const
{
    return box_.read("/bt/stream/path");
}

void BtWorld::set_raw_pcms(const std::string &text)
{
    if (text.empty())
        ::remove(box_.path("/bt/pcms.raw").c_str());
    else
        box_.write("/bt/pcms.raw", text);
}

void BtWorld::set_raw_devices(const std::string &text)
{
    if (text.empty())
        ::remove(box_.path("/bt/devices.raw").c_str());
    else
        box_.write("/bt/devices.raw", text);
}

std::vector<std::string> BtWorld::commands(const std::string &tool) const
{
    std::vector<std::string> out;
    std::istringstream in(box_.command_log());
    std::string line;
    while (std::getline(in, line))
        if (tool.empty() || line.rfind(tool + " ", 0) == 0 || line == tool)
            out.push_back(line);
    return out;
}
