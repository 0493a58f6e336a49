/*
 * dacp_peer.cc - the remote-control server of the receiver's tests.
 */
#include "dacp_peer.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "box_root.h"
#include "wait_for.h"

// The mode file is written before the server starts, so no request can arrive while it is missing.
DacpPeer::DacpPeer(int port) : port_(port)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/dacp-peer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    set_mode("length");
    start();
}

DacpPeer::~DacpPeer()
{
    // Both children keep their logs in dir_, so they end before it is removed.
    publisher_.stop();
    server_.stop();
    std::filesystem::remove_all(dir_);
}

void DacpPeer::start()
{
    // On a restart the earlier run's port file would end the wait below at once, with the new
    // server not yet listening.
    std::filesystem::remove(dir_ + "/port");
    server_ = Child({"/usr/bin/python3", source_path("tests/tools/dacp_peer.py"), dir_ + "/port",
                     dir_ + "/log", dir_ + "/mode", std::to_string(port_)},
                    dir_ + "/stderr");
    if (!wait_for([&] { return std::filesystem::exists(dir_ + "/port"); })) {
        error_ = "the DACP peer did not start: " + read_file(dir_ + "/stderr");
        return;
    }
    // With port 0 the real number is learned here. Keeping it in port_ makes a later start() ask
    // for the same port.
    port_ = std::stoi(read_file(dir_ + "/port"));
    error_.clear();
}

void DacpPeer::set_mode(const std::string &mode)
{
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. The rename swaps the file in one step, and a reader sees the old mode or the new
    // one, not a half-written one.
    std::ofstream(dir_ + "/mode.tmp") << mode;
    std::filesystem::rename(dir_ + "/mode.tmp", dir_ + "/mode");
}

void DacpPeer::publish(const std::string &service_name)
{
    /* The real program: tests/bin holds a stand-in of the same name. */
    publisher_ = Child({"/usr/bin/avahi-publish-service", service_name, "_dacp._tcp",
                        std::to_string(port_)},
                       dir_ + "/publish.log");
}

void DacpPeer::stop()
{
    server_.stop();
}

void DacpPeer::restart()
{
    server_.stop();
    start();
}

std::vector<std::string> DacpPeer::requests() const
{
    // An empty line closes a request. A last block without one is still being written and is left
    // out.
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ + "/log"));
    std::string line, block;
    while (std::getline(in, line)) {
        if (line.rfind("inflight ", 0) == 0)
            continue;
        if (line.empty()) {
            if (!block.empty())
                out.push_back(block);
            block.clear();
            continue;
        }
        block += block.empty() ? line : "\n" + line;
    }
    return out;
}

int DacpPeer::most_at_once() const
{
    std::istringstream in(read_file(dir_ + "/log"));
    std::string line;
    int most = 0;
    while (std::getline(in, line))
        if (line.rfind("inflight ", 0) == 0)
            most = std::max(most, std::stoi(line.substr(9)));
    return most;
}

size_t DacpPeer::count(const std::string &request_line) const
{
    size_t n = 0;
    // The added "\n" makes the whole line match, so a longer command with the same beginning is
    // not counted.
    for (const std::string &r : requests())
        if (r.rfind(request_line + "\n", 0) == 0)
            n++;
    return n;
}
