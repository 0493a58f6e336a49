// libyelto.so exports exactly the names of its export list, and its C API
// works through the shared library alone.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "box_root.h"
#include "kc_dict.h"
#include "kc_guid.h"
#include "klot_info.h"
#include "klot_log.h"
#include "klot_status.h"
#include "run_command.h"

namespace {

std::set<std::string> exported_names()
{
    std::set<std::string> names;
    /* (--extern-only: a MIPS dynamic symbol table also carries local
     * symbols, which are not exported) */
    std::string command = "nm -D --defined-only --extern-only ";
    command += YELTO_LIBRARY;
    FILE *nm = popen(command.c_str(), "r");
    EXPECT_NE(nm, nullptr);
    if (!nm)
        return names;
    char line[1024];
    while (fgets(line, sizeof line, nm)) {
        char address[64], type[8], name[512];
        if (sscanf(line, "%63s %7s %511s", address, type, name) == 3) {
            std::string n = name;
            size_t at = n.find('@');
            names.insert(at == std::string::npos ? n : n.substr(0, at));
        }
    }
    EXPECT_EQ(pclose(nm), 0);
    return names;
}

std::set<std::string> listed_names()
{
    std::set<std::string> names;
    std::ifstream in(YELTO_EXPORTS);
    EXPECT_TRUE(in.good());
    std::string line;
    while (std::getline(in, line)) {
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos || line[a] == '#')
            continue;
        size_t b = line.find_last_not_of(" \t\r");
        names.insert(line.substr(a, b - a + 1));
    }
    return names;
}

} // namespace

TEST(LibyeltoExports, ExactlyTheExportList)
{
    std::set<std::string> exported = exported_names(), listed = listed_names();
    ASSERT_FALSE(listed.empty());
    for (const std::string &n : exported)
        EXPECT_TRUE(listed.count(n)) << "exported but not listed: " << n;
    for (const std::string &n : listed)
        EXPECT_TRUE(exported.count(n)) << "listed but not exported: " << n;
}

namespace {

/* Every function and object the public headers mark for export: the name
 * before the first parenthesis (or the semicolon) of each KC_API
 * declaration. */
std::set<std::string> declared_names()
{
    std::set<std::string> names;
    for (const char *part : {"common", "sdk", "script", "host"}) {
        std::filesystem::path dir = std::filesystem::path(ENDPOINT_DIR) / part / "include";
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() != ".h")
                continue;
            std::string all = read_file(entry.path().string());
            for (size_t at = all.find("KC_API "); at != std::string::npos;
                 at = all.find("KC_API ", at + 1)) {
                if (at > 0 && all[at - 1] == ' ')
                    continue; /* the macro's own definition */
                size_t end = all.find_first_of("(;[", at);
                if (end == std::string::npos)
                    break;
                size_t b = all.find_last_not_of(" \t\n", end - 1);
                size_t a = all.find_last_not_of(
                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", b);
                names.insert(all.substr(a + 1, b - a));
            }
        }
    }
    return names;
}

} // namespace

/* The list also holds everything the headers declare as the API: a
 * function declared for export but left off the list would be hidden. */
TEST(LibyeltoExports, EveryDeclaredNameIsListed)
{
    std::set<std::string> declared = declared_names(), listed = listed_names();
    ASSERT_GT(declared.size(), 200u);
    for (const char *run : {"KLOT__device_run", "KLOT__device_run_phase0", "KLOT__device_run_phase1"})
        EXPECT_TRUE(declared.count(run)) << run;
    for (const std::string &n : declared)
        EXPECT_TRUE(listed.count(n)) << "declared for export but not listed: " << n;
}

extern "C" int libyelto_c_api_check(void);

TEST(LibyeltoExports, TheCApiThroughTheSharedLibrary)
{
    EXPECT_TRUE(libyelto_c_api_check()) << "the headers' records from C";
    EXPECT_STREQ(KC__status_to_string(2), "KC__STATUS_OUT_OF_MEMORY");
    KLOT__Log *log;
    ASSERT_EQ(KLOT__log_new(&KC__malloc_allocator, 262144, &log), 0);
    EXPECT_STREQ(KC__status_to_string(5001), "KLOT__INFO_SET_STATUS_INVALID_KEY");
    KLOT__Info *info;
    ASSERT_EQ(KLOT__info_new(nullptr, log, &info), 0);
    EXPECT_EQ(KLOT__info_set(info, "color", "red"), 5001);
    KLOT__info_delete(info);
    KLOT__log_delete(log);
    KC__Guid g;
    EXPECT_EQ(KC__guid_init_string(&g, "5e2042ad-9bc5-4508-be92-ff68f19bdc93"), 0);
    EXPECT_EQ(KC__dict_str_hash("abc", 1), 193485963u);
    EXPECT_STREQ(KLOT__LogLevelString[3], "INFO");
}

namespace {

/* The external names that a binary defines (dynamic ones for a shared
 * object). */
std::set<std::string> defined_names(const std::string &file, bool dynamic)
{
    std::set<std::string> names;
    std::string command = "nm --defined-only --extern-only " + std::string(dynamic ? "-D " : "") +
                          file + " 2>/dev/null";
    FILE *nm = popen(command.c_str(), "r");
    if (!nm)
        return names;
    char line[1024];
    while (fgets(line, sizeof line, nm)) {
        char address[64], type[8], name[512];
        if (sscanf(line, "%63s %7s %511s", address, type, name) == 3) {
            std::string n = name;
            size_t at = n.find('@');
            names.insert(at == std::string::npos ? n : n.substr(0, at));
        }
    }
    pclose(nm);
    return names;
}

/* The shared objects the daemon loads, as its own loader lists them (what
 * ldd prints; the machine's ldd cannot read the box's mipsel program under
 * the emulator, whose loader does the same). */
std::vector<std::string> loaded_objects(const std::string &program)
{
    std::vector<std::string> out;
    FILE *ldd = popen((program_env("LD_TRACE_LOADED_OBJECTS=1") + " " + program).c_str(), "r");
    if (!ldd)
        return out;
    char line[1024];
    while (fgets(line, sizeof line, ldd)) {
        char name[512], arrow[8], path[512];
        if (sscanf(line, "%511s %7s %511s", name, arrow, path) == 3 && std::string(arrow) == "=>" &&
            path[0] == '/') {
            out.push_back(program_file(path));
        }
    }
    pclose(ldd);
    return out;
}

} // namespace

TEST(LibyeltoExports, NoExportedNameIsDefinedByTheDaemonOrWhatItLoads)
{
    std::set<std::string> listed = listed_names();
    std::vector<std::pair<std::string, bool>> files = {{TUNECORE, false}};
    bool loads_library = false;
    for (const std::string &so : loaded_objects(TUNECORE)) {
        if (so.find("libyelto.so") != std::string::npos)
            loads_library = true;
        else
            files.push_back({so, true});
    }
    EXPECT_TRUE(loads_library) << "the daemon links the endpoint library";
    for (const auto &[file, dynamic] : files)
        for (const std::string &n : defined_names(file, dynamic))
            EXPECT_FALSE(listed.count(n)) << n << " is also defined by " << file;
}
