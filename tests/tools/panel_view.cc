/*
 * panel_view - shows the simulated box's segment panel in a terminal, for
 * tests and for a person watching the simulated box:
 *
 *   panel_view [--text] [--ram FILE | --trace FILE]
 *   panel_view --history --trace FILE
 *   panel_view --follow
 *
 * The display RAM comes from the simulated controller's state
 * ($TQ58_ROOT/var/board/aip_ioctl.ram, 55 bytes in hex) or, with --trace,
 * from replaying a recorded request trace (aip_ioctl.log). It is drawn as
 * the seven 14-segment cells and the icons; --text prints one line instead:
 * the cells as the characters they show (a dark cell as a space, a pattern
 * no character draws as '?', and "0", "5", "1" for the look-alikes "O",
 * "S", "I"; the right-hand pair of segments alone, which the panel lights
 * for the "1" of a volume of 100, as "1" too), then the icons. Reading the running box (neither --ram nor
 * --trace), both also show the backlight level ("backlight=N") and the
 * status light's colour ("light=rrggbb", the colours of the lit LEDs, or
 * "light=off") where the box has them. Exit status 0, 1 when nothing can
 * be read, 2 for bad arguments.
 *
 * The font and segment layout here are written from the panel's own
 * description, apart from the firmware's copy, so that the two check each
 * other.
 *
 * --history replays the trace and prints the cells' text ("[DISK IN]") each
 * time it changes, one line each: every text the panel showed, also those
 * shown only for a moment.
 *
 * --follow reads a request trace from standard input as it grows (tail -F
 * of aip_ioctl.log) and prints the cells' text of each whole frame the
 * controller shows, when it differs from the frame before: a watcher sees
 * through it the texts shown for less time than it polls. It ends at the
 * end of its input.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int k_ram = 55;
constexpr int k_cells = 7;
constexpr unsigned long k_cmd = 0x8004EF04UL;
constexpr unsigned long k_data = 0x8004EF05UL;

struct Glyph {
    char ch;
    uint8_t bytes[7];
};

/* Digits before the letters that look the same, so those print as digits. */
const Glyph k_font[] = {
    {'0', {3, 1, 0, 2, 0, 0, 3}}, {'1', {0, 0, 0, 1, 2, 0, 0}}, {'2', {2, 3, 0, 2, 0, 1, 1}},
    {'3', {0, 3, 0, 2, 0, 1, 3}}, {'4', {1, 2, 0, 0, 0, 1, 3}}, {'5', {1, 3, 0, 2, 0, 1, 2}},
    {'6', {3, 3, 0, 2, 0, 1, 2}}, {'7', {0, 1, 0, 0, 0, 0, 3}}, {'8', {3, 3, 0, 2, 0, 1, 3}},
    {'9', {1, 3, 0, 2, 0, 1, 3}}, {'-', {0, 2, 0, 0, 0, 1, 0}}, {'/', {0, 0, 2, 0, 1, 0, 0}},
    {'A', {3, 3, 0, 0, 0, 1, 3}}, {'B', {3, 2, 0, 2, 0, 1, 2}}, {'C', {3, 1, 0, 2, 0, 0, 0}},
    {'D', {0, 1, 0, 3, 2, 0, 3}}, {'E', {3, 3, 0, 2, 0, 1, 0}}, {'F', {3, 3, 0, 0, 0, 1, 0}},
    {'G', {3, 1, 0, 2, 0, 1, 2}}, {'H', {3, 2, 0, 0, 0, 1, 3}}, {'I', {0, 0, 0, 1, 2, 0, 0}},
    {'J', {0, 0, 0, 2, 0, 0, 3}}, {'K', {3, 2, 0, 0, 1, 2, 0}}, {'L', {3, 0, 0, 2, 0, 0, 0}},
    {'M', {3, 0, 1, 0, 1, 0, 3}}, {'N', {3, 0, 1, 0, 0, 2, 3}}, {'O', {3, 1, 0, 2, 0, 0, 3}},
    {'P', {3, 3, 0, 0, 0, 1, 1}}, {'Q', {3, 1, 0, 2, 0, 2, 3}}, {'R', {3, 3, 0, 0, 0, 3, 1}},
    {'S', {1, 3, 0, 2, 0, 1, 2}}, {'T', {0, 1, 0, 1, 2, 0, 0}}, {'U', {3, 0, 0, 2, 0, 0, 3}},
    {'V', {3, 0, 2, 0, 1, 0, 0}}, {'W', {3, 0, 2, 0, 0, 2, 3}}, {'X', {0, 0, 3, 0, 1, 2, 0}},
    {'Y', {0, 0, 1, 0, 3, 0, 0}}, {'Z', {0, 1, 2, 2, 1, 0, 0}},
    /* the firmware's "i": the right-hand pair, read as the 1 of "100" */
    {'1', {0, 0, 0, 0, 0, 0, 3}},
};

bool read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

bool load_ram(const std::string &path, std::vector<uint8_t> &ram)
{
    std::string text;
    if (!read_file(path, text) || text.size() < 2 * k_ram)
        return false;
    for (int i = 0; i < k_ram; i++)
        ram[i] = static_cast<uint8_t>(strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

/* Replays the controller: commands 0x0N / 0x1N set the address nibbles,
 * each data byte lands at the address, which moves on; after each data
 * byte, each_write (when given) sees the memory. */
bool replay_trace(const std::string &path, std::vector<uint8_t> &ram,
                  const std::function<void(const std::vector<uint8_t> &)> &each_write = {})
{
    std::ifstream in(path);
    if (!in)
        return false;
    unsigned column = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string req, bytes;
        if (!(ls >> req >> bytes) || bytes.size() < 2)
            continue;
        unsigned long r = strtoul(req.c_str(), nullptr, 16);
        unsigned b = static_cast<unsigned>(strtoul(bytes.substr(0, 2).c_str(), nullptr, 16));
        if (r == k_cmd) {
            if (b <= 0x0f)
                column = (column & 0xf0) | b;
            else if (b <= 0x1f)
                column = ((b & 0x0f) << 4) | (column & 0x0f);
        } else if (r == k_data) {
            if (column < static_cast<unsigned>(k_ram))
                ram[column] = static_cast<uint8_t>(b);
            column++;
            if (each_write)
                each_write(ram);
        }
    }
    return true;
}

char cell_char(const uint8_t *cell)
{
    bool dark = true;
    for (int i = 0; i < 7; i++)
        dark = dark && cell[i] == 0;
    if (dark)
        return ' ';
    for (const auto &g : k_font)
        if (memcmp(g.bytes, cell, 7) == 0)
            return g.ch;
    return '?';
}

std::string cells_text(const std::vector<uint8_t> &ram)
{
    std::string cells;
    for (int c = 0; c < k_cells; c++)
        cells += cell_char(&ram[7 * c]);
    return cells;
}

std::string icons(const std::vector<uint8_t> &ram)
{
    std::string net;
    if (ram[49] == 2 && ram[50] == 0 && ram[51] == 0)
        net = "lan";
    else if (ram[49] == 1 && ram[50] == 255 && ram[51] == 255)
        net = "wlan";
    else if (ram[49] == 0 && ram[50] == 0 && ram[51] == 0)
        net = "off";
    else
        net = "?";
    char out[96];
    snprintf(out, sizeof out, "net=%s ind=%s extra=%02x%02x", net.c_str(),
             ram[52] == 1 ? "dsd" : ram[52] == 2 ? "other" : ram[52] == 0 ? "off" : "?", ram[53],
             ram[54]);
    return out;
}

/* Five text rows a cell: top; upper verticals and diagonals; the middle
 * bars; lower verticals and diagonals; bottom. */
/* " backlight=N light=rrggbb" of the box under root: what it has of them. */
std::string lights(const std::string &root)
{
    std::string out, text;
    if (read_file(root + "/sys/bus/platform/drivers/pwm-backlight/backlight/backlight/backlight/"
                         "brightness",
                  text)) {
        long level = strtol(text.c_str(), nullptr, 10);
        out += " backlight=" + std::to_string(level);
    }
    if (read_file(root + "/var/board/ws2812_pwm.leds", text)) {
        std::istringstream in(text);
        std::string colours;
        int index = 0, on = 0;
        std::string rgb;
        while (in >> index >> on >> rgb) {
            if (on && rgb != "000000" && colours.find(rgb) == std::string::npos)
                colours += (colours.empty() ? "" : ",") + rgb;
        }
        out += " light=" + (colours.empty() ? std::string("off") : colours);
    }
    return out;
}

void draw(const std::vector<uint8_t> &ram)
{
    std::string rows[5];
    for (int c = 0; c < k_cells; c++) {
        const uint8_t *b = &ram[7 * c];
        auto on = [b](int at, int bit) { return (b[at] & bit) != 0; };
        rows[0] += on(1, 1) ? " --- " : "     ";
        rows[1] += std::string{on(0, 1) ? '|' : ' ', on(2, 1) ? '\\' : ' ', on(3, 1) ? '|' : ' ',
                               on(4, 1) ? '/' : ' ', on(6, 1) ? '|' : ' '};
        rows[2] += std::string{' ', on(1, 2) ? '-' : ' ', ' ', on(5, 1) ? '-' : ' ', ' '};
        rows[3] += std::string{on(0, 2) ? '|' : ' ', on(2, 2) ? '/' : ' ', on(4, 2) ? '|' : ' ',
                               on(5, 2) ? '\\' : ' ', on(6, 2) ? '|' : ' '};
        rows[4] += on(3, 2) ? " --- " : "     ";
        for (auto &r : rows)
            r += "  ";
    }
    for (const auto &r : rows)
        printf("%s\n", r.c_str());
    printf("%s\n", icons(ram).c_str());
}

/* Follows a trace on standard input: the controller played as the
 * simulated board plays it, a frame counting once its burst of data ends
 * (at the next command, or at the end of the memory). */
int follow()
{
    std::vector<uint8_t> ram(k_ram, 0);
    unsigned column = 0;
    bool changed = false;
    std::string last;
    auto publish = [&]() {
        if (!changed)
            return;
        changed = false;
        std::string cells = cells_text(ram);
        if (cells != last) {
            printf("[%s]\n", cells.c_str());
            fflush(stdout);
        }
        last = std::move(cells);
    };
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        unsigned long r = 0;
        unsigned b = 0;
        if (sscanf(line, "%lx %2x", &r, &b) != 2)
            continue;
        if (r == k_cmd) {
            publish();
            if (b <= 0x0f)
                column = (column & 0xf0) | b;
            else if (b <= 0x1f)
                column = ((b & 0x0f) << 4) | (column & 0x0f);
        } else if (r == k_data) {
            if (column < static_cast<unsigned>(k_ram)) {
                ram[column] = static_cast<uint8_t>(b);
                changed = true;
            }
            column++;
            if (column >= static_cast<unsigned>(k_ram))
                publish();
        }
    }
    publish();
    return 0;
}

int usage()
{
    fprintf(stderr, "usage: panel_view [--text] [--ram FILE | --trace FILE] | --history --trace FILE | --follow\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool text = false, history = false;
    std::string ram_file, trace_file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--text")
            text = true;
        else if (a == "--history")
            history = true;
        else if (a == "--follow" && argc == 2)
            return follow();
        else if (a == "--ram" && i + 1 < argc)
            ram_file = argv[++i];
        else if (a == "--trace" && i + 1 < argc)
            trace_file = argv[++i];
        else
            return usage();
    }
    if (history) {
        if (trace_file.empty() || text || !ram_file.empty())
            return usage();
        std::vector<uint8_t> ram(k_ram, 0);
        std::string last;
        if (!replay_trace(trace_file, ram, [&last](const std::vector<uint8_t> &now) {
                std::string cells = cells_text(now);
                if (cells != last)
                    printf("[%s]\n", cells.c_str());
                last = std::move(cells);
            })) {
            fprintf(stderr, "panel_view: cannot read %s\n", trace_file.c_str());
            return 1;
        }
        return 0;
    }
    std::string extra;
    if (ram_file.empty() && trace_file.empty()) {
        const char *root = getenv("TQ58_ROOT");
        if (!root) {
            fprintf(stderr, "TQ58_ROOT is not set: run `. run/env` first\n");
            return 2;
        }
        ram_file = std::string(root) + "/var/board/aip_ioctl.ram";
        extra = lights(root);
    }
    std::vector<uint8_t> ram(k_ram, 0);
    bool ok = trace_file.empty() ? load_ram(ram_file, ram) : replay_trace(trace_file, ram);
    if (!ok) {
        fprintf(stderr, "panel_view: cannot read %s\n",
                (trace_file.empty() ? ram_file : trace_file).c_str());
        return 1;
    }
    if (text) {
        printf("[%s] %s%s\n", cells_text(ram).c_str(), icons(ram).c_str(), extra.c_str());
    } else {
        draw(ram);
        if (!extra.empty())
            printf("%s\n", extra.substr(1).c_str());
    }
    return 0;
}
