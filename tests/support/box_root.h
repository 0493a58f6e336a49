/*
 * box_root.h - a temporary box root for one test: a fresh folder that stands
 * for "/" (TQ58_ROOT points at it while the fixture lives) with the box's
 * usual folders, removed again at the end.
 */
#ifndef TQ58_TEST_BOX_ROOT_H
#define TQ58_TEST_BOX_ROOT_H

#include <string>
#include <string_view>

/* What a test wants of the player daemon's box files beyond the board's
 * sound card and its mixer controls, which the daemon cannot start without. */
struct PlayerFiles {
    bool log = true;         /* the box's own log configuration */
    bool dictionary = true;  /* the built dictionary, where the build made one */
    bool leds = true;        /* the LED chain */
    bool local_mode = false; /* a settings table holding only the local
                              * player's work mode, as the simulated box
                              * seeds it (the daemon completes the rest) */
};

class BoxRoot {
public:
    BoxRoot();
    /* A root named after the template (a folder name in the temporary
     * folder ending in "XXXXXX"), such as one with blanks in it. */
    explicit BoxRoot(std::string_view name_template);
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
     * /usr/project/config/yelto, and the endpoint library and its script
     * host beside the daemon's box path. */
    void yelto_configs() const;
    /* The board's sound card (card 0) and its output selectors. */
    void sound_card() const;
    /* The files the player daemon reads at start: the sound card and what
     * `what` asks for. False when the settings table could not be made. */
    bool lay_out_player(const PlayerFiles &what = PlayerFiles()) const;
    /* The lines that stand-in tools logged, in order ("tool arg arg ..."). */
    std::string command_log() const;
    /* The box's network files: the Wi-Fi set-up pages, the configuration
     * of wpa_supplicant as the reset leaves it (0600), and the stand-ins of
     * the platform's scripts (/usr/bin/wifi_*.sh, /usr/sbin/ntpd) linked at
     * their box paths. */
    void lay_out_network() const;

private:
    std::string root_;
    std::string old_root_;
    bool had_old_root_ = false;
};

/* The box path under which the player finds a host file: its own when it
 * lies in the box root (TQ58_ROOT), else that of a link made to it in the
 * box's /tmp/files. */
std::string box_file(const std::string &host);

/* A host file's whole content; "" when it cannot be read. The second form
 * also says whether the file could be opened. */
std::string read_file(const std::string &path);
bool read_file(const std::string &path, std::string &out);

/* The source tree and build tree, for fixtures and built tools. */
std::string source_path(std::string_view rel);
std::string binary_path(std::string_view rel);

#endif
