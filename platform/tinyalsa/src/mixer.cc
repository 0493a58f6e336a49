/*
 * mixer.cc - mixer controls of the small tinyalsa interface: a card's
 * control device through alsa-lib's control interface or, off the box, a
 * folder of the box root that stands for it.
 *
 * The folder ($TQ58_ROOT/var/mixer/card<N>) lets tests and the simulated box
 * see the routing the player sets without a sound card: every file in it is
 * one control, one value a line. It is used only while TQ58_ROOT names a box
 * root, so the box itself always talks to its driver.
 */
#include "tinyalsa/asoundlib.h"

#include <alsa/asoundlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <cstdlib>
#include <string>
#include <vector>


namespace {

struct CtlClose {
    void operator()(snd_ctl_t *c) const { snd_ctl_close(c); }
};

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* A control name may only name a file directly inside the folder. */
bool safe_file_name(const char *name)
{
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* The simulated box's root, read at every open. The library stands outside
 * the firmware and links none of its modules: a copy of the firmware's own
 * path helper inside it would keep the first root it read. */
std::string sim_root()
{
    const char *env = std::getenv("TQ58_ROOT");
    std::string root = env ? env : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

struct mixer_ctl {
    struct mixer *owner = nullptr;
    std::string name;
    snd_ctl_elem_id_t *id = nullptr; /* control device only */
    snd_ctl_elem_type_t type = SND_CTL_ELEM_TYPE_NONE;
    unsigned int count = 0;
    std::string file; /* stand-in folder only */

    ~mixer_ctl()
    {
        if (id)
            snd_ctl_elem_id_free(id);
    }
};

struct mixer {
    std::unique_ptr<snd_ctl_t, CtlClose> ctl; /* null for the stand-in folder */
    std::string folder;
    std::vector<std::unique_ptr<mixer_ctl>> ctls;
};

extern "C" {

struct mixer *mixer_open(unsigned int card)
{
    auto m = std::unique_ptr<mixer>(new (std::nothrow) mixer());
    if (!m)
        return nullptr;
    if (std::string root = sim_root(); !root.empty()) {
        std::string folder = root + "/var/mixer/card" + std::to_string(card);
        if (is_dir(folder)) {
            m->folder = folder;
            return m.release();
        }
    }
    snd_ctl_t *ctl = nullptr;
    std::string name = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, name.c_str(), 0) < 0)
        return nullptr;
    m->ctl.reset(ctl);
    return m.release();
}

void mixer_close(struct mixer *mixer)
{
    delete mixer;
}

struct mixer_ctl *mixer_get_ctl_by_name(struct mixer *mixer, const char *name)
{
    if (!mixer || !name)
        return nullptr;
    for (auto &c : mixer->ctls)
        if (c->name == name)
            return c.get();
    auto c = std::unique_ptr<mixer_ctl>(new (std::nothrow) mixer_ctl());
    if (!c)
        return nullptr;
    c->owner = mixer;
    c->name = name;
    if (!mixer->ctl) {
        if (!safe_file_name(name))
            return nullptr;
        std::string file = mixer->folder + "/" + name;
        if (!is_file(file))
            return nullptr;
        c->file = file;
    } else {
        if (snd_ctl_elem_id_malloc(&c->id) < 0)
            return nullptr;
        snd_ctl_elem_id_set_interface(c->id, SND_CTL_ELEM_IFACE_MIXER);
        snd_ctl_elem_id_set_name(c->id, name);
        snd_ctl_elem_info_t *info = nullptr;
        if (snd_ctl_elem_info_malloc(&info) < 0)
            return nullptr;
        snd_ctl_elem_info_set_id(info, c->id);
        int err = snd_ctl_elem_info(mixer->ctl.get(), info);
        if (err == 0) {
            c->type = snd_ctl_elem_info_get_type(info);
            c->count = snd_ctl_elem_info_get_count(info);
            snd_ctl_elem_info_get_id(info, c->id);
        }
        snd_ctl_elem_info_free(info);
        if (err < 0)
            return nullptr;
    }
    mixer->ctls.push_back(std::move(c));
    return mixer->ctls.back().get();
}

int mixer_ctl_set_value(struct mixer_ctl *ctl, unsigned int id, int value)
{
    if (!ctl)
        return -EINVAL;
    if (!ctl->owner->ctl) {
        std::vector<std::string> lines = read_lines(ctl->file);
        if (lines.size() <= id)
            lines.resize(id + 1, "0");
        lines[id] = std::to_string(value);
        std::ofstream out(ctl->file, std::ios::trunc);
        for (const auto &l : lines)
            out << l << '\n';
        out.flush();
        return out ? 0 : -EIO;
    }
    if (id >= ctl->count)
        return -EINVAL;
    snd_ctl_elem_value_t *v = nullptr;
    if (snd_ctl_elem_value_malloc(&v) < 0)
        return -ENOMEM;
    snd_ctl_elem_value_set_id(v, ctl->id);
    int err = snd_ctl_elem_read(ctl->owner->ctl.get(), v);
    if (err == 0) {
        switch (ctl->type) {
        case SND_CTL_ELEM_TYPE_BOOLEAN:
            snd_ctl_elem_value_set_boolean(v, id, value);
            break;
        case SND_CTL_ELEM_TYPE_INTEGER:
            snd_ctl_elem_value_set_integer(v, id, value);
            break;
        case SND_CTL_ELEM_TYPE_INTEGER64:
            snd_ctl_elem_value_set_integer64(v, id, value);
            break;
        case SND_CTL_ELEM_TYPE_ENUMERATED:
            snd_ctl_elem_value_set_enumerated(v, id, static_cast<unsigned int>(value));
            break;
        default:
            err = -EINVAL;
            break;
        }
    }
    if (err == 0)
        err = snd_ctl_elem_write(ctl->owner->ctl.get(), v);
    snd_ctl_elem_value_free(v);
    return err < 0 ? err : 0;
}

} // extern "C"
