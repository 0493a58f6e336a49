/*
 * isolation.cc - a benchmark run again in its own namespaces.
 */
#include "isolation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

bool in_own_namespaces(const char *run_isolated, int argc, char **argv)
{
    if (getenv("TQ58_IN_NS"))
        return true;
    std::vector<char *> args{const_cast<char *>(run_isolated)};
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(run_isolated, args.data());
    perror("tests/run-isolated");
    return false;
}
