/*
 * The update client's side of the box: the newest image of a folder, with
 * the folder's order read back with readdir (the first match is taken, a
 * newer one replaces it), and the update scripts under the box's
 * /etc/ota_bin/, written by the test.
 */
#include "udisk_update.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "storage_test_env.h"
#include "util.h"

namespace fs = std::filesystem;

namespace {

const std::string k_fill = "_firmware_release_"; /* the 18 characters after the prefix */

// For version 1.0.9 this gives TQ58_firmware_release_1.0.9.zip. With the prefix of 4 and the 18
// characters of fill, the version begins at index 22.
std::string img(const std::string &version)
{
    return "TQ58" + k_fill + version + ".zip";
}

/* The regular files of a folder in readdir's order. */
std::vector<std::string> dir_order(const std::string &host_dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(host_dir.c_str());
    // A folder that can't be opened gives an empty list. Every entry is returned, "." and ".."
    // included, so the caller has to pick out the names it knows.
    while (dirent *e = d ? readdir(d) : nullptr)
        names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

TEST(UpdateImage, TheNewestImageByVersionTuple)
{
    // The files are listed in no promised order, so a case names its winner only where the
    // versions decide it. In the case of equal versions the fill differs in its letters but not in
    // its length, and both names read as 1.2.3.
    const struct {
        const char *what;
        std::vector<std::string> files;
        std::string chosen; /* "" none */
    } cases[] = {
        {"1.1.0 over 1.0.9", {img("1.0.9"), img("1.1.0")}, img("1.1.0")},
        {"2.0.0 over 1.10.0", {img("1.10.0"), img("2.0.0")}, img("2.0.0")},
        {"1.10.0 over 1.9.9", {img("1.9.9"), img("1.10.0")}, img("1.10.0")},
        {"a name too short for its version yields to a readable one", {"TQ58.zip", img("0.0.1")},
         img("0.0.1")},
        {"an unreadable version yields to any readable one", {img("beta"), img("0.0.0")}, img("0.0.0")},
        {"two unreadable names: the first found stays", {img("beta"), img("rc.1")}, ""},
        {"equal versions: the first found stays", {img("1.2.3"), "TQ58_firmware_RELEASE_1.2.3.zip"}, ""},
        {"three images", {img("1.0.0"), img("3.0.0"), img("2.9.9")}, img("3.0.0")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new box for each case, so no image of an earlier case is left in the folder.
        StorageBox sb;
        for (const auto &f : c.files)
            sb.box().write("/tmp/udisk0/" + f, "zip");
        // never matches: other kinds, other names, a folder, a link
        sb.box().write("/tmp/udisk0/TQ58_notes.txt", "");
        // These decoys carry versions above every image in the table, whose highest is 3.0.0. If
        // the prefix, the folder or the link were let through, the decoy would win and the case
        // would fail.
        sb.box().write("/tmp/udisk0/OTHER" + k_fill + "9.9.9.zip", "");
        sb.box().mkdir("/tmp/udisk0/" + img("8.8.8"));
        fs::create_symlink(sb.host("/tmp/udisk0/TQ58_notes.txt"), sb.host("/tmp/udisk0/" + img("7.7.7")));

        // The first of the case's files in readdir's order is the one the search meets first. The
        // decoys are passed over, as they aren't in the case's list.
        std::string first;
        for (const auto &n : dir_order(sb.host("/tmp/udisk0")))
            if (first.empty() && std::find(c.files.begin(), c.files.end(), n) != c.files.end())
                first = n;
        const std::string chosen = c.chosen.empty() ? first : c.chosen;
        char image[UPDATE_IMAGE_NAME_LEN] = "";
        // The result is 1 when the first match stays and 2 when a newer one replaced it. With
        // 1.0.9 and 1.1.0, finding 1.0.9 first gives 2 and finding 1.1.0 first gives 1; the name
        // chosen is the same.
        EXPECT_EQ(get_update_image("/tmp/udisk0", "TQ58", image, FILE_TYPE_ZIP), chosen == first ? 1 : 2);
        EXPECT_EQ(image, chosen);
        EXPECT_TRUE(sb.logged("found image " + chosen + " in /tmp/udisk0!\n"));
        EXPECT_TRUE(sb.logged("end of found TQ58 image in /tmp/udisk0!\n"));
    }
}

TEST(UpdateImage, NothingMatchingAnEarlierChoiceAndNoFolder)
{
    StorageBox sb;
    sb.box().write("/tmp/udisk0/TQ58.txt", "");
    sb.box().write("/tmp/udisk0/firmware_1.2.3.zip", "");
    // The buffer is input as well as output: an empty text means that nothing has been chosen yet,
    // and a name in it is the image to beat.
    char image[UPDATE_IMAGE_NAME_LEN] = "";
    EXPECT_EQ(get_update_image("/tmp/udisk0", "TQ58", image, FILE_TYPE_ZIP), -1);
    EXPECT_STREQ(image, "");
    EXPECT_TRUE(sb.logged("no found image in /tmp/udisk0!\n"));
    EXPECT_EQ(get_update_image("/tmp/none", "TQ58", image, FILE_TYPE_ZIP), -1);
    EXPECT_TRUE(sb.logged("open dir /tmp/none failed!\n"));

    // a choice from another disk: an older image leaves it, a newer one
    // replaces it
    sb.box().write("/tmp/udisk1/" + img("1.5.0"), "");
    snprintf(image, sizeof image, "%s", img("2.0.0").c_str());
    // The folder does hold a matching image, but 1.5.0 doesn't beat the 2.0.0 passed in, so the
    // result is the same -1 as for no match and the buffer stays.
    EXPECT_EQ(get_update_image("/tmp/udisk1", "TQ58", image, FILE_TYPE_ZIP), -1);
    EXPECT_EQ(image, img("2.0.0"));
    sb.box().write("/tmp/udisk2/" + img("3.0.0"), "");
    // 3.0.0 beats the earlier choice, and the result is 2 although it is the first match in this
    // folder.
    EXPECT_EQ(get_update_image("/tmp/udisk2", "TQ58", image, FILE_TYPE_ZIP), 2);
    EXPECT_EQ(image, img("3.0.0"));
}

TEST(UpdateImage, VersionReader)
{
    // Leading zeros are read as decimal, so 002 is 2. A number may go up to 2147483647, the
    // largest int, and one more is refused. With a prefix length of 5 the reading starts one
    // character late, at ".2.3", and fails.
    const struct {
        std::string name;
        size_t prefix_len;
        int result;
        int v0, v1, v2;
    } cases[] = {
        {img("1.2.3"), 4, 1, 1, 2, 3},
        {img("01.002.30"), 4, 1, 1, 2, 30},
        {img("1.2"), 4, 0, 0, 0, 0},
        {img("1.2.3x"), 4, 0, 0, 0, 0},
        {img("-1.2.3"), 4, 0, 0, 0, 0},
        {img("2147483648.0.0"), 4, 0, 0, 0, 0},
        {img("2147483647.0.0"), 4, 1, 2147483647, 0, 0},
        {"TQ58" + k_fill, 4, 0, 0, 0, 0},
        {"TQ58" + k_fill + "1.2.3.zip", 5, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // Starts at zero so that a failed read can be checked too: "1.2" must not leave its 1 and
        // 2 behind.
        int v[3] = {0, 0, 0};
        EXPECT_EQ(read_image_version(c.name.c_str(), c.prefix_len, v), c.result) << c.name;
        EXPECT_EQ(v[0], c.v0) << c.name;
        EXPECT_EQ(v[1], c.v1) << c.name;
        EXPECT_EQ(v[2], c.v2) << c.name;
    }
}

/* ---- update scripts ---- */

class UpdateScripts : public ::testing::Test {
protected:
    /* A script at its box path that records its arguments (one a line) and
     * prints the lines, then ends with the status. */
    void script(const char *path, const std::string &lines, int status = 0)
    {
        // The file args gets the argument count on its first line and then each argument. The
        // lines passed in must end with a line end, because the exit command is put straight after
        // them.
        sb_.box().write(path, "#!/bin/bash\nprintf '%s\\n' \"$#\" \"$@\" >\"$TQ58_ROOT/args\"\n" + lines +
                                  "exit " + std::to_string(status) + "\n");
        // Without the execute bit the script couldn't be started.
        chmod(sb_.host(path).c_str(), 0755);
    }
    std::string args() const { return sb_.box().read("/args"); }

    StorageBox sb_;
};

TEST_F(UpdateScripts, SuccessLinesAnywhereInTheOutput)
{
    const struct {
        const char *lines;
        int status;
        int recovery; /* main_update_recovery */
        int main_os;  /* recovery_update_main */
    } cases[] = {
        {"echo one\necho two\necho 'recovery update ok'\necho four\n", 0, 1, -1},
        {"echo 'x: ota update ok.'\n", 0, 0, 1},
        {"echo nothing\n", 0, 0, -1},
        {"echo 'recovery update ok'\n", 3, 1, -1},
        {"", 7, 0, -1},
        // a long output is read to its end: the script never blocks on it
        {"for i in $(seq 20000); do echo \"line $i of the installer's output\"; done\n"
         "echo 'ota update ok'\necho 'recovery update ok'\n",
         0, 1, 1},
    };
    // The path is only handed on and compared; no such file is created.
    const std::string arg = sb_.host("/tmp/udisk0/TQ58_update_images");
    for (const auto &c : cases) {
        // Both scripts get the same text, so the two columns show how each function judges the
        // same output. Without its success line main_update_recovery returns 0, but
        // recovery_update_main returns -1.
        script(RECOVERY_SCRIPT, c.lines, c.status);
        script(MAIN_OS_SCRIPT, c.lines, c.status);
        // The output alone decides: a success line counts even when the script ends with status 3.
        EXPECT_EQ(main_update_recovery(arg.c_str()), c.recovery) << c.lines;
        EXPECT_EQ(args(), "1\n" + arg + "\n");
        EXPECT_EQ(recovery_update_main(arg.c_str()), c.main_os) << c.lines;
    }
    int status = -1;
    script(MAIN_OS_SCRIPT, "echo fine\n", 4);
    // One of the texts is enough: "nothing" isn't printed, "fine" is. The status comes back in its
    // raw wait form, hence WEXITSTATUS.
    EXPECT_EQ(run_update_script(MAIN_OS_SCRIPT, "x", {"nothing", "fine"}, &status), 1);
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST_F(UpdateScripts, TheArgumentIsOneWordNoShellReads)
{
    script(RECOVERY_SCRIPT, "echo 'recovery update ok'\n");
    // Holds a command substitution, a semicolon, both kinds of quote and backticks. A shell that
    // read it would change the text or run touch.
    const std::string odd = "/tmp/udisk0/$(touch${IFS}PWNED); touch PWNED2 'x\" `id`";
    EXPECT_EQ(main_update_recovery(odd.c_str()), 1);
    EXPECT_EQ(args(), "1\n" + odd + "\n");
    // The names are relative, so a touch run by a shell would have left its files in the current
    // folder.
    EXPECT_EQ(access("PWNED", F_OK), -1);
    EXPECT_EQ(access("PWNED2", F_OK), -1);
}

TEST_F(UpdateScripts, AScriptThatCannotStart)
{
    // No script has been written in this box yet. The -1 sets a failed start apart from the 0 that
    // main_update_recovery gives for a run without its success line.
    EXPECT_EQ(main_update_recovery("/tmp"), -1);
    EXPECT_EQ(recovery_update_main("/tmp"), -1);
    EXPECT_TRUE(sb_.logged("Failed to run command\n"));
    // The text holds the success line, so a result of 1 would mean that a shell had run the file
    // in spite of its mode.
    sb_.box().write(RECOVERY_SCRIPT, "echo 'recovery update ok'\n"); // not executable
    EXPECT_EQ(main_update_recovery("/tmp"), -1);
}

} // namespace
