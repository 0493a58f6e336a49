/*
 * mount_table.cc - the box's mount table as a list of entries.
 */
#include "mount_table.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "box.h"

namespace {

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

/* The kernel writes blanks, tabs, line feeds and backslashes of a field as
 * "\ooo"; anything else after a backslash is kept as it stands. */
std::string unescape_field(const std::string &field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

/* The next blank-separated word of line from pos on; "" at the end. */
std::string next_word(const std::string &line, size_t &pos)
{
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        pos++;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t')
        pos++;
    return line.substr(start, pos - start);
}

/* A path the table holds, as the box names it. */
std::string box_name(const std::string &field)
{
    std::string box = box_path_from_host(field);
    return box.empty() ? field : box;
}

} // namespace

bool read_mount_table(std::vector<mount_entry> &entries)
{
    entries.clear();
    std::unique_ptr<FILE, file_closer> fp(fopen(box_path(PROC_MOUNTS_FILE).c_str(), "re"));
    if (!fp)
        return false;
    std::string line;
    int c;
    for (;;) {
        line.clear();
        while ((c = fgetc(fp.get())) != EOF && c != '\n')
            line += static_cast<char>(c);
        if (c == EOF && line.empty())
            break;
        size_t pos = 0;
        mount_entry e;
        e.device = box_name(unescape_field(next_word(line, pos)));
        e.mount_point = box_name(unescape_field(next_word(line, pos)));
        e.type = unescape_field(next_word(line, pos));
        if (!e.device.empty())
            entries.push_back(std::move(e));
        if (c == EOF)
            break;
    }
    return true;
}

bool mount_table_lists(const std::vector<mount_entry> &entries, const std::string &mount_point)
{
    for (const auto &e : entries)
        if (e.mount_point == mount_point)
            return true;
    return false;
}
