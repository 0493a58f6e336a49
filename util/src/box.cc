/*
 * box.cc - the box root behind every absolute path, and shell quoting.
 */
#include "box.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::mutex g_root_lock;
std::string *g_root;
// Every root ever read stays alive: a caller may still hold a reference.
std::vector<std::unique_ptr<std::string>> g_roots;
/* The root as realpath() gives it, found once per root read ("" until
 * then, or when it cannot be resolved). */
std::string g_real_root;
bool g_real_root_known = false;

/* The rest of path after prefix when prefix is a whole leading part of it
 * ("/" for the prefix itself); false otherwise. */
bool strip_root(std::string_view path, std::string_view prefix, std::string &rest)
{
    if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (path.size() == prefix.size()) {
        rest = "/";
        return true;
    }
    if (path[prefix.size()] != '/')
        return false;
    rest.assign(path.substr(prefix.size()));
    return true;
}
}

const std::string &box_root()
{
    std::lock_guard<std::mutex> lock(g_root_lock);
    if (!g_root) {
        const char *env = std::getenv("TQ58_ROOT");
        std::string root = env ? env : "";
        while (!root.empty() && root.back() == '/')
            root.pop_back();
        g_roots.push_back(std::make_unique<std::string>(root));
        g_root = g_roots.back().get();
    }
    return *g_root;
}

void box_root_reload()
{
    std::lock_guard<std::mutex> lock(g_root_lock);
    g_root = nullptr;
    g_real_root.clear();
    g_real_root_known = false;
}

std::string box_path(std::string_view abs_path)
{
    std::string out = box_root();
    out += abs_path;
    return out;
}

std::string box_path_from_host(std::string_view host_path)
{
    const std::string &root = box_root();
    if (root.empty())
        return std::string(host_path);
    if (host_path.empty() || host_path[0] != '/')
        return "";
    std::string rest;
    if (strip_root(host_path, root, rest))
        return rest;
    std::string real_root;
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (!g_real_root_known) {
            char resolved[PATH_MAX];
            g_real_root = realpath(root.c_str(), resolved) ? resolved : "";
            g_real_root_known = !g_real_root.empty();
        }
        real_root = g_real_root;
    }
    if (real_root == "/")
        return std::string(host_path);
    if (strip_root(host_path, real_root, rest))
        return rest;
    return "";
}

std::string shell_quote(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}
