/*
 * isolation.cc - a benchmark run again in its own namespaces.
 *
 * As root, tests/run-isolated runs the program as a user of its own, which
 * cannot write where root asked for the results (--benchmark_out=FILE in a
 * root-owned folder). The run inside then writes them into a folder of
 * /tmp open to it, and this process moves them to FILE when it ends.
 */
#include "isolation.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char k_out_flag[] = "--benchmark_out=";

} // namespace

bool in_own_namespaces(const char *run_isolated, int argc, char **argv)
{
    if (getenv("TQ58_IN_NS"))
        return true;
    std::vector<std::string> texts;
    std::string wanted_out, inner_out, folder;
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind(k_out_flag, 0) == 0 && arg.size() > sizeof k_out_flag - 1 && folder.empty()) {
            char dir[] = "/tmp/tq58-bench-out-XXXXXX";
            if (mkdtemp(dir) && chmod(dir, 01777) == 0) {
                folder = dir;
                wanted_out = arg.substr(sizeof k_out_flag - 1);
                inner_out = folder + "/out";
                arg = k_out_flag + inner_out;
            }
        }
        texts.push_back(arg);
    }
    std::vector<char *> args{const_cast<char *>(run_isolated)};
    for (std::string &t : texts)
        args.push_back(t.data());
    args.push_back(nullptr);
    if (folder.empty()) {
        execv(run_isolated, args.data());
        perror("tests/run-isolated");
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return false;
    }
    if (child == 0) {
        execv(run_isolated, args.data());
        perror("tests/run-isolated");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    if (std::filesystem::exists(inner_out, ec)) {
        std::filesystem::copy_file(inner_out, wanted_out,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            fprintf(stderr, "%s: %s\n", wanted_out.c_str(), ec.message().c_str());
    }
    std::filesystem::remove_all(folder, ec);
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
