/*
 * udisk_update.cc - the update client's side of the box: the image choice
 * on a USB disk and the update scripts (see udisk_update.h).
 */
#include "udisk_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "box.h"
#include "util.h"

namespace {

/* A decimal number of digits only at *p, advancing p: false on no digit or
 * a value above INT_MAX. */
bool read_number(const char *&p, int &out)
{
    // The first character must be a digit, so a sign or a space is refused, which strtol would
    // accept. On false, out keeps its value, though p may have moved.
    if (*p < '0' || *p > '9')
        return false;
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // Tested after every digit, so v is at most INT_MAX before the next multiplication and the
        // long long cannot overflow, however many digits follow.
        if (v > INT_MAX)
            return false;
        p++;
    }
    out = static_cast<int>(v);
    return true;
}

/* true when version a ranks above b. */
bool newer_version(const int a[3], const int b[3])
{
    // The first part that differs decides, compared as a number: 1.10.0 ranks above 1.9.5, which a
    // text comparison would turn round. Equal versions give false, so an equal image does not
    // replace the present one.
    for (int i = 0; i < 3; i++)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}

std::string version_text(bool readable, const int v[3])
{
    if (!readable)
        return "none";
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

} // namespace

// Returns 1 and fills version for a name that has three numbers and ".zip" at the expected place,
// else 0 with version untouched. The place is counted from the start of the name; whether the
// prefix is in the name is left to the caller.
int read_image_version(const char *name, size_t prefix_len, int version[3])
{
    if (!name)
        return 0;
    const size_t at = prefix_len + UPDATE_IMAGE_VERSION_OFFSET;
    // The name must reach beyond the offset before name + at may be read; strnlen looks no further
    // than that one character.
    if (strnlen(name, at + 1) <= at)
        return 0;
    const char *p = name + at;
    int v[3];
    for (int i = 0; i < 3; i++) {
        if (!read_number(p, v[i]))
            return 0;
        // A dot is required, and stepped over, after the first and second number. "1.10.2.zip"
        // gives 1, 10 and 2 and leaves p at ".zip"; "1.10.zip" fails when the third number starts
        // with a letter.
        if (i < 2 && *p++ != '.')
            return 0;
    }
    if (strncmp(p, ".zip", 4) != 0)
        return 0;
    for (int i = 0; i < 3; i++)
        version[i] = v[i];
    return 1;
}

// image is input and output and must hold UPDATE_IMAGE_NAME_LEN bytes. If empty, the first match
// is taken (1); a name already there is replaced only by a newer one (2). -1 means that nothing
// was taken, also when the disk holds just the version already in image.
int get_update_image(const char *dir, const char *prefix, char *image, int kind)
{
    if (!dir || !prefix || !image)
        return -1;
    DIR *d = opendir(box_path(dir).c_str());
    if (!d) {
        log_error("open dir %s failed!\n", dir);
        return -1;
    }
    const size_t prefix_len = strlen(prefix);
    // Remembered before the loop, because image is filled during it; with taken it limits the
    // unconditional choice to the first match.
    const bool empty_at_entry = image[0] == '\0';
    bool taken = false;
    int result = -1;
    int count = 0;
    while (dirent *e = readdir(d)) {
        struct stat st;
        // Links are not followed, so a symbolic link is skipped just like a folder.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const int type = get_file_type(e->d_name);
        log_info("file[%d]:%s suffix=%d\n", count++, e->d_name, type);
        if (type != kind || !strstr(e->d_name, prefix))
            continue;
        // Names that would be cut are passed over, since a cut name would not open; the copies
        // below therefore always fit.
        if (strlen(e->d_name) >= UPDATE_IMAGE_NAME_LEN) {
            log_error("image name too long: %s\n", e->d_name);
            continue;
        }
        log_info("found image %s in %s!\n", e->d_name, dir);
        if (empty_at_entry && !taken) {
            snprintf(image, UPDATE_IMAGE_NAME_LEN, "%s", e->d_name);
            taken = true;
            result = 1;
            continue;
        }
        int old_v[3] = {0, 0, 0}, new_v[3] = {0, 0, 0};
        const bool old_ok = read_image_version(image, prefix_len, old_v) == 1;
        const bool new_ok = read_image_version(e->d_name, prefix_len, new_v) == 1;
        log_info("get new image!\n");
        log_info("old_image=%s, new_image=%s\n", image, e->d_name);
        log_info("old_version=%s, new_version=%s\n", version_text(old_ok, old_v).c_str(),
                 version_text(new_ok, new_v).c_str());
        // A name without a readable version never replaces another, but a readable one replaces an
        // unreadable one. readdir has no fixed order: from an empty image, 1.2.0 then 1.10.0 ends
        // with 2, the reverse order with 1, and both choose 1.10.0.
        if (new_ok && (!old_ok || newer_version(new_v, old_v))) {
            memset(image, 0, UPDATE_IMAGE_NAME_LEN);
            snprintf(image, UPDATE_IMAGE_NAME_LEN, "%s", e->d_name);
            result = 2;
        }
    }
    log_info("end of found %s image in %s!\n", prefix, dir);
    if (result < 0)
        log_info("no found image in %s!\n", dir);
    closedir(d);
    return result;
}

// The result comes from the output alone: 1 when a line contains one of ok_texts, 0 when none
// does, -1 when the script could not be run. The exit status does not change it and goes to
// exit_status as a raw wait status, to be read with WIFEXITED and WEXITSTATUS.
int run_update_script(const char *script, const char *arg, const std::vector<std::string> &ok_texts,
                      int *exit_status)
{
    // Set first, so that the early returns leave -1 and not an old value.
    if (exit_status)
        *exit_status = -1;
    if (!script)
        return -1;
    std::vector<std::string> args{box_path(script)};
    if (arg)
        args.emplace_back(arg);
    struct scan {
        const std::vector<std::string> *ok;
        bool found;
    } s{&ok_texts, false};
    // every line is read, so that the script never blocks on a full pipe
    int status = run_argv_read_lines(
        args, 1024,
        [](const char *line, void *p) -> int {
            auto *sc = static_cast<scan *>(p);
            log_info("%s\n", line);
            // After the first hit the search stops, but the remaining lines are still logged.
            for (const auto &t : *sc->ok)
                if (!sc->found && strstr(line, t.c_str()))
                    sc->found = true;
            return 0;
        },
        &s);
    if (status == -1) {
        log_error("Failed to run command\n");
        return -1;
    }
    if (exit_status)
        *exit_status = status;
    log_info("%s ended with status %d\n", script, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return s.found ? 1 : 0;
}

int main_update_recovery(const char *arg)
{
    return run_update_script(RECOVERY_SCRIPT, arg, {RECOVERY_OK_TEXT});
}

// Unlike main_update_recovery, which passes on 0 for a script without the success text, this one
// turns 0 into -1, so callers see 1 or -1.
int recovery_update_main(const char *arg)
{
    return run_update_script(MAIN_OS_SCRIPT, arg, {MAIN_OS_OK_TEXT}) == 1 ? 1 : -1;
}
