/*
 * peer_daemons.cc - the receiver's real peers for tests.
 *
 * avahi-daemon wants its runtime folder owned by the user avahi, which the
 * launcher's user namespace cannot map: the fixture mounts a tmpfs on /run
 * and binds copies of /etc/passwd and /etc/group in which avahi is uid and
 * gid 0, all inside the test's own mount namespace.
 */
#include "peer_daemons.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "box_root.h"
#include "run_command.h"
#include "wait_for.h"

// posix_spawnp takes the environment as an argument. Passing the live one lets a child see what
// the test has set by then, such as the PULSE_SERVER of PulsePeer.
extern char **environ;

// A program that cannot be started is not reported: pid_ is simply not set, and the owner notices
// when the daemon does not answer. With an empty log name the child writes to the test's own
// output.
Child::Child(const std::vector<std::string> &argv, const std::string &log)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!log.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The actions run in the order they were added, so stderr follows stdout into the file
        // that was just opened.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The list must end in a null pointer. The others point into argv's strings, which live until
    // the spawn has returned.
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
}

Child::~Child()
{
    stop();
}

// The process has one owner. The source is set to -1 so that its destructor does not kill the
// child that was just handed over, as in "dbus_ = Child(...)".
Child::Child(Child &&other) noexcept : pid_(other.pid_)
{
    other.pid_ = -1;
}

Child &Child::operator=(Child &&other) noexcept
{
    if (this != &other) {
        // A child still held is ended first; overwriting its pid would leave it running with
        // nobody to stop or reap it.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

void Child::stop()
{
    // This also keeps kill() from being called with 0 or -1, which would signal the test's own
    // process group or every process it may reach.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // waitpid both asks and reaps. A child that has already ended is collected at the first look.
    bool gone = wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                         std::chrono::seconds(10));
    if (!gone) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait may block without a time limit.
        waitpid(pid_, nullptr, 0);
    }
    // The pid may be given to another process once it is reaped, so a second stop() must not find
    // it here.
    pid_ = -1;
}

namespace {

// The stream closes on return, so the text is in the file before the mounts and daemons use it.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

/* /etc/passwd or /etc/group with the avahi entry's ids made 0. */
std::string with_avahi_as_root(const std::string &file, bool passwd)
{
    std::ifstream in(file);
    std::ostringstream out;
    std::string line;
    bool seen = false;
    while (std::getline(in, line)) {
        // The colon is part of the match, so that other accounts whose names merely begin with
        // "avahi" keep their lines.
        if (line.rfind("avahi:", 0) == 0) {
            seen = true;
            line = passwd ? "avahi:x:0:0::/run/avahi-daemon:/usr/sbin/nologin" : "avahi:x:0:";
        }
        out << line << "\n";
    }
    // On a machine without the account an entry is added, so the daemon finds its user and group
    // either way.
    if (!seen)
        out << (passwd ? "avahi:x:0:0::/run/avahi-daemon:/usr/sbin/nologin\n" : "avahi:x:0:\n");
    return out.str();
}

} // namespace

AvahiPeer::AvahiPeer()
{
    char tmpl[] = "/tmp/avahi-peer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    write_file(dir_ + "/passwd", with_avahi_as_root("/etc/passwd", true));
    write_file(dir_ + "/group", with_avahi_as_root("/etc/group", false));
    write_file(dir_ + "/dbus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>system</type>\n"
               "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
               "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n");
    // The daemon is held to the loopback interface and IPv4, so the services stay inside the test.
    // The machine's own workstation entry is switched off.
    write_file(dir_ + "/avahi.conf", "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\n"
                                     "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                     "[publish]\npublish-workstation=no\n");
    int st = 0;
    /* The machine's mount, not the stand-in of tests/bin. */
    shell_output("/usr/bin/mount -t tmpfs tmpfs /run && mkdir -p /run/dbus && "
                 "/usr/bin/mount --bind " + dir_ + "/passwd /etc/passwd && "
                 "/usr/bin/mount --bind " + dir_ + "/group /etc/group",
                 &st);
    if (st != 0) {
        // A constructor that returns early still leaves a whole object: the destructor runs later,
        // and stop() does nothing for the daemons that were not started.
        error_ = "mounts failed (not in the test's own namespaces?)";
        return;
    }
    // --nofork keeps the daemon as the direct child, so that pid_ is the process stop() has to
    // signal.
    dbus_ = Child({"dbus-daemon", "--config-file=" + dir_ + "/dbus.conf", "--nofork", "--nopidfile"},
                  dir_ + "/dbus.log");
    // avahi-daemon connects to this bus, so its socket must exist before start_avahi().
    if (!wait_for([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); })) {
        error_ = "dbus-daemon did not start";
        return;
    }
    if (!start_avahi())
        error_ = "avahi-daemon did not answer";
}

bool AvahiPeer::start_avahi()
{
    avahi_ = Child({"avahi-daemon", "--no-drop-root", "--no-chroot", "-f", dir_ + "/avahi.conf"},
                   dir_ + "/avahi.log");
    // A running process is not enough: avahi-browse succeeds only once the daemon answers. With -t
    // it ends after listing what is there, so the status can be polled.
    return wait_for([] {
        int st = 0;
        run_output({"avahi-browse", "-at"}, &st);
        return st == 0;
    }, k_event_bound, std::chrono::milliseconds(100));
}

void AvahiPeer::restart()
{
    avahi_.stop();
    // A daemon that had to be killed leaves its pid file behind, and the new one would take it for
    // a running daemon.
    std::filesystem::remove("/run/avahi-daemon/pid");
    if (!start_avahi())
        error_ = "avahi-daemon did not come back";
}

std::vector<std::string> AvahiPeer::resolved(const std::string &type)
{
    std::vector<std::string> lines;
    // -r resolves each service, -p prints fields separated by semicolons, -t ends after the
    // listing and -k keeps the type as "_raop._tcp" instead of a readable name. Lines starting
    // with "=" are the resolved ones.
    std::istringstream in(run_output({"avahi-browse", "-rptk", type}));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("=;", 0) == 0)
            lines.push_back(line);
    return lines;
}

AvahiPeer::~AvahiPeer()
{
    // avahi goes before the bus it uses, and both before /run is unmounted under them. The folder
    // goes last, as it holds the files bound over /etc.
    avahi_.stop();
    dbus_.stop();
    shell_output("/usr/bin/umount /etc/passwd /etc/group /run 2>/dev/null");
    std::filesystem::remove_all(dir_);
}

PulsePeer::PulsePeer()
{
    char tmpl[] = "/tmp/pulse-peer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/run");
    for (const char *name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
        const char *v = getenv(name);
        // A leading "=" marks a variable that was set. One set to nothing is saved as "=" and one
        // that was unset as "", so the destructor can tell them apart.
        saved_env_.emplace_back(name, v ? std::string("=") + v : "");
    }
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    // -n skips the machine's default setup, leaving just the two modules named here, and the idle
    // time of -1 keeps the daemon alive without clients.
    daemon_ = Child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                     "-L", "module-null-sink sink_name=nullsink", "-vvv"},
                    dir_ + "/pulse.log");
    if (!wait_for([&] {
            int st = 0;
            run({"pactl", "info"}, &st);
            return st == 0;
        }, k_event_bound, std::chrono::milliseconds(100)))
        error_ = "pulseaudio did not answer";
}

PulsePeer::~PulsePeer()
{
    // The daemon is stopped while its folder is still there; the variables and the folder follow.
    daemon_.stop();
    for (const auto &[name, value] : saved_env_) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str() + 1, 1);
    }
    std::filesystem::remove_all(dir_);
}

std::string PulsePeer::run(const std::vector<std::string> &argv, int *status)
{
    return run_output(argv, status);
}

// Returns the sink's name, or "" both when the module does not load and when no sink shows up in
// time. The result of wait_for can be ignored because the name then stays empty.
std::string PulsePeer::load_raop_sink(const std::string &server)
{
    int st = 0;
    run({"pactl", "load-module", "module-raop-sink", "server=" + server, "protocol=UDP",
         "encryption=none", "codec=ALAC", "autoreconnect=true"},
        &st);
    if (st != 0)
        return "";
    std::string sink;
    wait_for([&] {
        std::istringstream in(run({"pactl", "list", "short", "sinks"}));
        std::string line;
        while (std::getline(in, line))
            if (line.find("raop") != std::string::npos) {
                std::istringstream f(line);
                std::string id;
                // The short list begins with the number and then the name, so the second word is
                // kept.
                f >> id >> sink;
                return true;
            }
        return false;
    });
    return sink;
}

std::string PulsePeer::log() const
{
    // The daemon's stdout and stderr both go to this file, and -vvv makes it detailed.
    return read_file(dir_ + "/pulse.log");
}
