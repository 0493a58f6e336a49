/*
 * bt_world.h - a scripted Bluetooth world for one test, over the stand-in
 * tools of tests/bin: peers (address, name, paired, trusted, connected)
 * that "bluetoothctl" lists, shows and changes as BlueZ prints them, and a
 * stream (a phone's, or the headphones' one) that "bluealsa-cli list-pcms"
 * lists and "bluealsa-cli info" describes. A stand-in "bluetoothd" is laid
 * at the box path /usr/project/bluetoothd, and the radio's switch and
 * firmware file exist. Every run of these tools is logged to the box's
 * command log like every stand-in's.
 *
 * The world lives in files under $TQ58_ROOT/bt, so that the stand-ins,
 * started by the code under test, see every change at once.
 */
#ifndef TQ58_TEST_BT_WORLD_H
#define TQ58_TEST_BT_WORLD_H

#include <string>
#include <vector>

#include "box_root.h"

struct BtPeer {
    std::string addr;
    std::string name;
    bool paired = false;
    bool trusted = false;
    bool connected = false;
};

/* The i-th of a run of made-up device addresses, "00:11:22:33:HH:LL". */
std::string bt_numbered_addr(int i);

class BtWorld {
public:
    explicit BtWorld(const BoxRoot &box);

    /* A peer, listed after the ones before it. */
    void add_peer(const BtPeer &peer);
    void remove_peer(const std::string &addr);
    void set_connected(const std::string &addr, bool on);
    void set_paired(const std::string &addr, bool on);
    /* Makes "bluetoothctl connect" fail for the peer. */
    void refuse_connect(const std::string &addr);
    /* The peer as bluetoothctl now has it; empty addr when it has none. */
    BtPeer peer(const std::string &addr) const;
    /* "on" or "off" after the last "bluetoothctl discoverable", else "". */
    std::string discoverable() const;

    /* A phone's stream to the box (a2dpsnk/source), or with headphones
     * true the box's stream to headphones (a2dpsrc/sink): format
     * "S16_LE", codec "SBC". */
    void set_stream(const std::string &addr, const std::string &codec, const std::string &format,
                    int channels, int rate, bool headphones = false);
    void clear_stream();
    /* The stream's object path ("" when none). */
    std::string stream_path() const;

    /* What "bluealsa-cli list-pcms" / "bluetoothctl devices" print instead
     * of the world's own listing (hostile output); "" to go back. */
    void set_raw_pcms(const std::string &text);
    void set_raw_devices(const std::string &text);

    /* Lines of the box's command log that begin with tool. */
    std::vector<std::string> commands(const std::string &tool = "") const;

private:
    std::string dir(const std::string &addr) const;
    const BoxRoot &box_;
};

#endif
