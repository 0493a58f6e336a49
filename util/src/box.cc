/*
 * box.cc - the box root behind every absolute path, and shell quoting.
 */
#include "box.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::mutex g_root_lock;
std::string *g_root;
// Every root ever read stays alive: a caller may still hold a reference.
std::vector<std::unique_ptr<std::string>> g_roots;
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
}

std::string box_path(std::string_view abs_path)
{
    std::string out = box_root();
    out += abs_path;
    return out;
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
