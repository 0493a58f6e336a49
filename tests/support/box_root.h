/*
 * box_root.h - a temporary box root for one test: a fresh folder that stands
 * for "/" (TQ58_ROOT points at it while the fixture lives) with the box's
 * usual folders, removed again at the end.
 */
#ifndef TQ58_TEST_BOX_ROOT_H
#define TQ58_TEST_BOX_ROOT_H

#include <string>
#include <string_view>

class BoxRoot {
public:
    BoxRoot();
    ~BoxRoot();
    BoxRoot(const BoxRoot &) = delete;
    BoxRoot &operator=(const BoxRoot &) = delete;

    const std::string &root() const { return root_; }
    /* The host path of an absolute box path. */
    std::string path(std::string_view abs) const;
    /* Writes a file of the box (folders made as needed). */
    void write(std::string_view abs, std::string_view content) const;
    /* Reads a file of the box; "" when it is missing. */
    std::string read(std::string_view abs) const;
    bool exists(std::string_view abs) const;
    void mkdir(std::string_view abs) const;
    /* The LED chain as the board has it: its device and the PWM
     * controller's request, free, config and enable files. */
    void led_chain() const;
    /* The endpoint's nine device-config files under
     * /usr/project/config/yelto, and the endpoint library beside the
     * daemon's box path. */
    void yelto_configs() const;
    /* The lines that stand-in tools logged, in order ("tool arg arg ..."). */
    std::string command_log() const;

private:
    std::string root_;
    std::string old_root_;
    bool had_old_root_ = false;
};

/* The source tree and build tree, for fixtures and built tools. */
std::string source_path(std::string_view rel);
std::string binary_path(std::string_view rel);

#endif
