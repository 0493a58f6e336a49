/*
 * Firmware updates from the front panel of the whole box, tunepanel with
 * the player daemon in the test's own namespaces, keys through the input
 * FIFOs:
 *  - from a USB disk in the box's mount table: a real zip made with zip and
 *    its md5_file_info.txt from md5sum, unpacked and checked, then the
 *    recovery script (written by the test) with the images folder, and the
 *    reboot stand-in;
 *  - from the update server: python3's http.server on the Ethernet link
 *    serves the patch list and a real update zip; the update script
 *    downloads it with the real wget and checks it with unzip and md5sum.
 * The sync and update scripts hold on until the test has seen what the
 * panel shows meanwhile.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "front_panel_box.h"
#include "panel_test_util.h"
#include "run_command.h"
#include "wait_for.h"
#include "test_server.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const char k_server_ip[] = "198.51.100.1";
constexpr int k_port = 8080;

/* Every text the panel shows while the object lives, in order. */
class PanelWatch {
public:
    PanelWatch()
    {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const std::string t = panel_text();
                std::lock_guard<std::mutex> lock(lock_);
                if (!t.empty() && (seen_.empty() || seen_.back() != t))
                    seen_.push_back(t);
            }
        });
    }
    ~PanelWatch()
    {
        stop_.store(true);
        thread_.join();
    }
    bool saw(const std::string &text) const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return std::find(seen_.begin(), seen_.end(), shown(text)) != seen_.end();
    }
    bool wait(const std::string &text) const
    {
        return wait_for([&] { return saw(text); });
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        std::string out;
        for (const auto &s : seen_)
            out += "[" + s + "] ";
        return out;
    }

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

/* Waits (up to 30 s) until the test leaves the file name in the box root. */
std::string hold_until(const std::string &file)
{
    return "for i in $(seq 600); do [ -e \"$TQ58_ROOT/" + file + "\" ] && break; sleep 0.05; done\n";
}

class PanelUpdate : public FrontPanel {
protected:
    void SetUp() override
    {
        FrontPanel::SetUp();
        box_.write("/src/rootfs.img", std::string(200000, 'r'));
        box_.write("/src/boot/kernel.bin", "kernel");
    }

    /* A zip of /src made with zip, its list made by md5sum first
     * (tampered: a file changed after the list). */
    void make_zip(const std::string &box_zip, bool tampered = false)
    {
        const std::string src = box_.path("/src");
        box_.write("/src/boot/kernel.bin", "kernel");
        ASSERT_EQ(run_shell("cd '" + src + "' && md5sum rootfs.img boot/kernel.bin >md5_file_info.txt"), 0);
        if (tampered)
            box_.write("/src/boot/kernel.bin", "kernel!");
        const std::string tmp = box_.path("/image.zip");
        fs::remove(tmp);
        // links are stored as links, as a hostile image would hold them
        ASSERT_EQ(run_shell("cd '" + src + "' && zip -q --symlinks -r '" + tmp + "' ."), 0);
        box_.mkdir(fs::path(box_zip).parent_path().string());
        fs::rename(tmp, box_.path(box_zip));
    }
    void script(const char *path, const std::string &body)
    {
        box_.write(path, "#!/bin/bash\n" + body);
        chmod(box_.path(path).c_str(), 0755);
    }
    size_t reboots() const { return count_of(commands(), "reboot -f\n"); }
    /* While the panel asks Y/N: waits until its blinking shows the choice
     * (the blank half names it: the choice goes back to Y only at the end
     * of a blinking phase, after an earlier N) and turns it to Y. */
    void choose_yes(bool ota)
    {
        const std::string yes = ota ? "OTA  /N" : "   /N";
        const std::string no = ota ? "OTA Y/ " : "  Y/";
        std::string now;
        ASSERT_TRUE(wait_for([&] {
            now = panel_text();
            return now == shown(yes) || now == shown(no);
        })) << now;
        if (now == shown(no))
            input(K(NEXT));
        ASSERT_TRUE(wait_panel(yes, k_box_bound)) << panel_text();
    }
    /* A press and the text it leads to. */
    void press_for(const std::string &text)
    {
        input(K(PRESS));
        EXPECT_TRUE(wait_panel(text, k_box_bound)) << text << ": " << panel_text() << "\n" << log();
    }
};

TEST_F(PanelUpdate, FromAUsbDisk)
{
    start_local_box();
    ASSERT_TRUE(box_.exists("/usr/data/zuvo/db/song.db"));
    script("/etc/ota_bin/network_main_os_update_recovery.sh",
           "printf '%s\\n' \"$#\" \"$@\" >\"$TQ58_ROOT/recovery_args\"\n" + hold_until("go") +
               "echo \"checking $1\"\necho 'writing the system'\necho 'recovery update ok'\n");

    // the update item: a press asks Y/N, a second press answers Y
    input(K(LONG));
    for (int i = 0; i < 10; i++)
        input(K(NEXT));
    ASSERT_TRUE(wait_panel("UPDATE ", k_box_bound)) << panel_text();

    struct Case {
        const char *what;
        std::function<void()> prepare;
        const char *result;
    } cases[] = {
        {"no disk", [] {}, "NO DISK"},
        {"a disk without an image",
         [this] {
             box_.write("/tmp/udisk0/Music/a.flac", "");
             box_.write("/tmp/udisk0/TQ58_notes.txt", "");
             box_.write("/proc/mounts", "/dev/sda1 " + box_.path("/tmp/udisk0") + " vfat rw,nosuid,nodev 0 0\n");
         },
         " NONE"},
        {"a tampered file", [this] { make_zip("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip", true); },
         "FAIL  1"},
        {"a truncated zip",
         [this] {
             make_zip("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip");
             const std::string zip = box_.path("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip");
             fs::resize_file(zip, fs::file_size(zip) / 2);
         },
         "FAIL  1"},
        {"a link to the box's data",
         [this] {
             fs::create_symlink("/usr/data", box_.path("/src/data"));
             make_zip("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip");
             fs::remove(box_.path("/src/data"));
         },
         "FAIL  1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        input(K(PRESS));
        choose_yes(false);
        press_for(c.result);
        EXPECT_EQ(reboots(), 0u);
        EXPECT_FALSE(box_.exists("/recovery_args"));
        // a press leaves the result
        press_for("UPDATE ");
    }

    // the newest image has a name that a shell would run and "_v1." in it;
    // an older one is damaged, another has no version a name can give
    fs::remove(box_.path("/tmp/udisk0/TQ58_firmware_release_1.2.0.zip"));
    const std::string name = "TQ58_v1.;touch PWNED;_1.3.0.zip";
    make_zip("/tmp/udisk0/" + name);
    make_zip("/tmp/udisk0/TQ58_firmware_release_0.9.0.zip", true);
    make_zip("/tmp/udisk0/TQ58_$(touch${IFS}PWNED2).zip", true);
    box_.write("/standin/sync", hold_until("seen_scan"));
    {
        input(K(PRESS));
        choose_yes(false);
        PanelWatch watch;
        input(K(PRESS));
        EXPECT_TRUE(watch.wait(" SCAN")) << watch.all();
        box_.write("/seen_scan", "");
        EXPECT_TRUE(watch.wait("UPDATIN")) << watch.all();
        EXPECT_EQ(reboots(), 0u);
        box_.write("/go", "");
        ASSERT_TRUE(wait_for([&] { return reboots() == 1; })) << log();
    }
    const std::string images = box_.path("/tmp/udisk0/TQ58_update_images");
    EXPECT_EQ(box_.read("/recovery_args"), "1\n" + images + "\n");
    EXPECT_EQ(box_.read("/tmp/udisk0/TQ58_update_images/boot/kernel.bin"), "kernel");
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/db/song.db"));
    for (const char *f : {"PWNED", "PWNED2"}) {
        EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_FALSE(box_.exists(std::string("/") + f)) << f;
        EXPECT_FALSE(box_.exists(std::string("/tmp/udisk0/") + f)) << f;
    }
    EXPECT_NE(log().find("get firmware image:" + name + "\n"), std::string::npos) << log();
}

/* ---- from the update server ---- */

const char k_ota_script[] = R"sh(printf '%s\n' "$#" "$@" >"$TQ58_ROOT/ota_args"
d=$(mktemp -d "$TQ58_ROOT/tmp/ota.XXXXXX")
/usr/bin/wget -q -O "$d/update.zip" "$1" || exit 3
cd "$d" && unzip -q update.zip && md5sum -c --quiet md5_file_info.txt || exit 4
echo "the image checks out"
echo "ota update ok"
)sh";

TEST_F(PanelUpdate, FromTheUpdateServer)
{
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
        unsetenv(v);
    give_box_network();
    ASSERT_EQ(run_shell("/sbin/ip addr add 198.51.100.1/24 dev eth1p"), 0);
    write_phy(0x0500); // the cable, with its link
    const std::string base = "http://" + std::string(k_server_ip) + ":" + std::to_string(k_port);
    box_.write("/etc/ota_info", "ota_version=120\nota_site=" + base + "/ota\ntype=beta\n");
    box_.write("/standin/wget", "exec /usr/bin/wget \"$@\"\n");
    make_zip("/www/ota/images/TQ58_130.zip");
    const std::string url = base + "/ota/images/TQ58_130.zip";
    auto list = [&](int newer) {
        box_.write("/www/ota/ota_patch_beta.json",
                   "[\n{\"last_version\":110,\"new_version\":120,\"patch_url\":\"" + base + "/old.zip\"},\n"
                   "{\"last_version\":120,\"new_version\":" + std::to_string(newer) +
                       ",\"patch_url\":\"" + url + "\"}\n]\n");
    };
    script("/etc/ota_bin/ota_network_main_os_update_recovery.sh", k_ota_script);
    TestServer server(TestServer::http_dir(box_.path("/www"), k_server_ip, k_port), k_server_ip, k_port);
    ASSERT_TRUE(server.ok());

    start_local_box();
    ASSERT_TRUE(wait_count(received(37, "LINK"), 1, k_box_bound)) << log();
    input(K(LONG));
    for (int i = 0; i < 3; i++)
        input(K(PREV));
    ASSERT_TRUE(wait_panel("OTA CHK", k_box_bound)) << panel_text();

    // nothing newer
    list(120);
    press_for(" NONE");
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/network_type"));
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/ota_upgrade"));
    press_for("OTA CHK");

    // a newer version, answered N: the files stay
    list(130);
    press_for("OTA Y/N");
    EXPECT_EQ(box_.read("/usr/data/zuvo/network_type"), "0\n");
    EXPECT_TRUE(box_.exists("/usr/data/zuvo/ota_upgrade"));
    input(K(NEXT));
    press_for("OTA CHK");
    EXPECT_EQ(box_.read("/usr/data/zuvo/network_type"), "0\n");
    EXPECT_TRUE(box_.exists("/usr/data/zuvo/ota_upgrade"));
    EXPECT_EQ(reboots(), 0u);

    // answered Y: the script downloads and checks the image, the box reboots
    press_for("OTA Y/N");
    choose_yes(true);
    input(K(PRESS));
    ASSERT_TRUE(wait_for([&] { return reboots() == 1; })) << log();
    EXPECT_EQ(box_.read("/ota_args"), "1\n" + url + "\n");
    EXPECT_EQ(box_.read("/usr/data/zuvo/ota_url"), url + "\n");
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/network_type"));
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/ota_upgrade"));
    EXPECT_NE(log().find("the image checks out"), std::string::npos) << log();
    EXPECT_TRUE(wait_panel("OTA CHK", k_box_bound)) << panel_text();

    // a script that fails
    script("/etc/ota_bin/ota_network_main_os_update_recovery.sh", "echo 'no space left'\nexit 1\n");
    press_for("OTA Y/N");
    choose_yes(true);
    press_for("FAIL  2");
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/network_type"));
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/ota_upgrade"));
    press_for("OTA CHK");

    // the server down
    server.stop();
    press_for("NETFAIL");
    EXPECT_EQ(reboots(), 1u);
    EXPECT_FALSE(box_.exists("/usr/data/zuvo/network_type"));
}

} // namespace
