/*
 * player_daemon.cc - the player daemon of the build run for a test.
 */
#include "player_daemon.h"

#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

// POSIX leaves this declaration to the program; spawn() passes it on so that the daemon gets the
// test's environment.
extern char **environ;

namespace {

/* The line the daemon logs once its command loop is set up. */
const char k_started[] = "start: player_server_handle";

// A log that does not exist yet counts as empty, so start() then reads it from its beginning.
size_t file_size(const std::string &path)
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<size_t>(n);
}

/* What a file holds past `from` (a long log is not read again whole). */
std::string tail_of(const std::string &path, size_t from)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without O_CREAT the open succeeds only when the queue exists already, so the probe never makes
// the inbox itself.
bool inbox_open()
{
    mqd_t q = mq_open("/player", O_WRONLY);
    if (q == (mqd_t)-1)
        return false;
    mq_close(q);
    return true;
}

} // namespace

PlayerDaemon::PlayerDaemon(const BoxRoot &box) : log_path_(box.path("/tmp/tunecore.log")) {}

PlayerDaemon::~PlayerDaemon()
{
    kill_now();
}

bool PlayerDaemon::spawn()
{
    if (pid_ > 0)
        return false;
    const std::string program = binary_path("process/player/tq58/tunecore");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Appending keeps the output of earlier runs in the log, which is why start() reads only what
    // follows its old size.
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open: it makes stderr a copy of the new stdout, so both go to the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // After a failed posix_spawn the pid's value is unspecified, and kill_now() must not act on
    // it.
    if (rc != 0)
        pid_ = -1;
    return rc == 0;
}

std::string PlayerDaemon::start(std::chrono::milliseconds bound)
{
    if (pid_ > 0)
        return "the daemon runs already";
    // Taken before the spawn, so that an earlier run's start line is not matched and this run's is
    // not missed.
    const size_t from = file_size(log_path_);
    if (!spawn())
        return "cannot start the daemon";
    const bool started = wait_for(
        [&] { return tail_of(log_path_, from).find(k_started) != std::string::npos; }, bound);
    if (!started) {
        kill_now();
        return std::string("no \"") + k_started + "\" in its log";
    }
    // This wait has the full bound again, so start() can take up to about twice the bound.
    if (!wait_for(inbox_open, bound)) {
        kill_now();
        return "no /player";
    }
    return "";
}

void PlayerDaemon::kill_now()
{
    if (pid_ <= 0)
        return;
    // SIGKILL cannot be caught, so the waitpid does not hang on a daemon that ignores signals; it
    // also reaps the child before a new start().
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}
