/*
 * run_command.cc - running the tests' own helper programs.
 */
#include "run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

// Runs helper programs and turns their results into text, exit codes or files. run_output spawns
// an argument vector without a shell, and sqlite_rows and ffmpeg_s32le build on it; spawn_shell
// starts a command line that its caller must wait for, as run_shell does; shell_output and
// make_tone_files go through popen and system. run_output reports the raw wait status, while
// run_shell and shell_output report a decoded exit code. QEMU_LD_PREFIX in the environment
// switches on the emulator's handling in spawn_shell, program_env and program_file.
extern char **environ;

std::string run_output(const std::vector<std::string> &argv, int *status)
{
    // Set first, so that an empty argv, a failed pipe and a failed spawn all leave -1.
    if (status)
        *status = -1;
    int fds[2];
    // Close-on-exec keeps both ends out of children that other threads start meanwhile: one
    // holding the write end would delay the end of file below. The copy made on descriptor 1 does
    // not carry the flag.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go before the read loop, or read would never see the end of the
    // output.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        // The pipe is drained before waitpid: a child with more output than the pipe holds would
        // block in its write and never end.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        int st = 0;
        waitpid(pid, &st, 0);
        if (status)
            *status = st;
    }
    close(fds[0]);
    return out;
}

namespace {

/* Under the emulator a fork of a threaded process now and then leaves the
 * child waiting for ever on a lock of the emulator's own before it reaches
 * its exec. The child has reached it once its program is no longer the
 * emulator (the shell runs natively), or once it has ended. */
bool reached_exec(pid_t pid)
{
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // 500 looks 20 ms apart give the child about 10 seconds. A link that cannot be read counts as
    // reached, since a child that has ended has none.
    for (int i = 0; i < 500; i++) {
        std::error_code ec;
        const std::string program = std::filesystem::read_symlink(exe, ec).filename().string();
        if (ec || program.rfind("qemu-", 0) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t spawn_shell_once(const std::string &cmd, const std::string &out_file)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out_file.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes the group's number, so a signal to -pid reaches
    // the shell and what it started in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string line = cmd;
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), line.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

}

pid_t spawn_shell(const std::string &cmd, const std::string &out_file)
{
    const bool emulated = std::getenv("QEMU_LD_PREFIX") != nullptr;
    // At most three starts: attempts 0 and 1 are checked and replaced when stuck, attempt 2 is
    // returned unchecked. On the host the first pid is returned at once.
    for (int attempt = 0;; attempt++) {
        const pid_t pid = spawn_shell_once(cmd, out_file);
        if (pid < 0 || !emulated || attempt == 2 || reached_exec(pid))
            return pid;
        std::fprintf(stderr, "spawn_shell: child %d stuck before its exec under the emulator; started again\n",
                     static_cast<int>(pid));
        kill(pid, SIGKILL);
        // The killed child is reaped here, because its pid is never returned to the caller.
        waitpid(pid, nullptr, 0);
    }
}

int run_shell(const std::string &cmd)
{
    const pid_t pid = spawn_shell(cmd);
    if (pid < 0)
        return -1;
    int st = 0;
    // A signal handled during the wait gives EINTR, which is not the child's end, so the wait is
    // taken up again.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string sqlite_rows(const std::string &db_file, const std::string &query)
{
    return run_output({"sqlite3", "-cmd", ".timeout 2000", db_file, query});
}

std::string shell_output(const std::string &cmd, int *status)
{
    if (status)
        *status = -1;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    // A failed pclose gives -1, which WIFEXITED does not take for a normal exit, so *status is -1
    // then too.
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

namespace {

/* The emulator's library root, or "" on the host. */
std::string emulator_root()
{
    const char *root = std::getenv("QEMU_LD_PREFIX");
    return root ? root : "";
}

} // namespace

std::string program_env(const std::string &name_value)
{
    return emulator_root().empty() ? name_value : "QEMU_SET_ENV=" + name_value;
}

std::string program_file(const std::string &path)
{
    const std::string root = emulator_root();
    // With root /r, the path /lib/x becomes /r/lib/x only if that file exists; a relative path, or
    // one absent from the root, comes back unchanged.
    if (!root.empty() && !path.empty() && path[0] == '/' && access((root + path).c_str(), F_OK) == 0)
        return root + path;
    return path;
}

std::string ffmpeg_s32le(const std::string &file, int rate)
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:a:0"};
    if (rate) {
        args.push_back("-ar");
        args.push_back(std::to_string(rate));
    }
    for (const char *a : {"-f", "s32le", "-"})
        args.push_back(a);
    int status = 0;
    std::string pcm = run_output(args, &status);
    // Samples decoded before a failure are dropped, so a caller never compares against a partial
    // decode.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? pcm : std::string();
}

bool make_tone_files(const std::vector<ToneFile> &files)
{
    std::string script = "set -e\n";
    for (const ToneFile &f : files) {
        std::filesystem::create_directories(std::filesystem::path(f.path).parent_path());
        std::string cmd = "ffmpeg -nostdin -v error -y";
        for (const auto &[hz, seconds] : f.parts)
            cmd += " -f lavfi -i " + shell_quote("sine=frequency=" + std::to_string(hz) +
                                                 ":sample_rate=44100:duration=" +
                                                 std::to_string(seconds));
        // Two parts give "[0][1]concat=n=2:v=0:a=1", which joins the inputs in order as one audio
        // stream. A single part needs no filter.
        if (f.parts.size() > 1) {
            std::string inputs;
            for (size_t i = 0; i < f.parts.size(); i++)
                inputs += "[" + std::to_string(i) + "]";
            cmd += " -filter_complex " + shell_quote(inputs + "concat=n=" +
                                                     std::to_string(f.parts.size()) +
                                                     ":v=0:a=1");
        }
        cmd += " -ac 2 -c:a flac";
        const std::pair<const char *, const std::string *> tags[] = {
            {"title", &f.title}, {"artist", &f.artist}, {"album", &f.album}, {"genre", &f.genre}};
        for (const auto &[key, value] : tags)
            if (!value->empty())
                cmd += std::string(" -metadata ") + key + "=" + shell_quote(*value);
        if (f.track)
            cmd += " -metadata track=" + std::to_string(f.track);
        // The ampersand puts each FFmpeg in the background, so that the runs overlap.
        script += cmd + " " + shell_quote(f.path) + " &\n";
    }
    // A wait without operands returns 0 whatever the jobs returned, so the script's status does
    // not tell of a failed FFmpeg; the look for each file below is there for that.
    script += "wait\n";
    if (system(script.c_str()) != 0)
        return false;
    for (const ToneFile &f : files)
        if (!std::filesystem::exists(f.path))
            return false;
    return true;
}
