/*
 * wifi_control_test.cc - Wi-Fi control against the real wpa_supplicant on a
 * veth link named wlan0 in the test's own namespaces: names and passwords
 * of every awkward kind reach it byte for byte, the PSK is the one
 * wpa_passphrase and openssl derive, the password is nowhere under the box
 * root, refused input changes nothing; the scan table from fixture text;
 * the default-route test on real routes; the configuration reset.
 */
#include "wifi_control.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "box_root.h"
#include "util.h"
#include "wifi_test_env.h"
#include "run_command.h"

namespace fs = std::filesystem;

namespace {

// The heading line that wpa_cli prints above its scan results, put in front of each fixture. The
// parser must pass over it: this line and one network give a scan_count of 1.
const char k_header[] = "bssid / frequency / signal level / flags / ssid\n";

/* The value of the first "key=" line inside the network block. */
std::string conf_value(const std::string &conf, const std::string &key)
{
    std::istringstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(" \t");
        // The "=" is part of the comparison and the match starts at the first non-blank character,
        // so asking for "ssid" passes over "scan_ssid=1". A line shorter than the key simply
        // compares unequal.
        if (at != std::string::npos && line.compare(at, key.size() + 1, key + "=") == 0)
            return line.substr(at + key.size() + 1);
    }
    // An absent key and an empty value both give "". The tests use this to show that scan_ssid or
    // key_mgmt was not written.
    return "";
}

/* The bytes of a saved ssid: "text" or hex digits. */
std::string conf_ssid_bytes(const std::string &value)
{
    // Text between the outer quotes is taken as it stands, since wpa_supplicant does not escape
    // quotes inside it. Hex digits cannot begin with a quote, so the two forms are never confused.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    std::string out;
    // Two digits make one byte: "43c3a9" gives "C", 0xC3, 0xA9. A lone last digit would be
    // dropped, and std::stoi throws when a pair does not begin with a hex digit.
    for (size_t i = 0; i + 1 < value.size(); i += 2)
        out += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    return out;
}

// The WPA key is PBKDF2 with HMAC-SHA1 over the password, salted with the name, 4096 rounds, 32
// bytes long. Both inputs go in as hex, so newlines, quotes and non-ASCII bytes need no quoting on
// the command line.
std::string openssl_psk(const std::string &ssid, const std::string &pass)
{
    std::string out = output_of({"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt",
                                 "hexpass:" + hex_text(pass), "-kdfopt", "hexsalt:" + hex_text(ssid),
                                 "-kdfopt", "iter:4096", "PBKDF2"});
    std::string hex;
    // openssl prints the key as upper-case pairs with colons. Keeping the hex digits in lower case
    // turns "AB:0C" into "ab0c", the form found in the saved file.
    for (char c : out)
        if (isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return hex;
}

std::string passphrase_psk(const std::string &ssid, const std::string &pass)
{
    std::string out = output_of({"wpa_passphrase", ssid, pass});
    // wpa_passphrase also prints the plain password in a "#psk=" line. The tab directly before
    // "psk=" skips that one; 5 is the length of the searched text and 64 the digits of a 32-byte
    // key.
    size_t at = out.find("\tpsk=");
    return at == std::string::npos ? "" : out.substr(at + 5, 64);
}

/* Every file under a folder whose bytes hold the needle. */
std::vector<std::string> files_holding(const std::string &dir, const std::string &needle)
{
    std::vector<std::string> hits;
    std::error_code ec;
    // Errors go into ec instead of being thrown: a folder that cannot be opened yields no hits,
    // and an error while stepping on ends the walk.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        // The search is by exact bytes, case included. An empty needle would be found in every
        // file, so callers must not pass one.
        if (read_file(it->path().string()).find(needle) != std::string::npos)
            hits.push_back(it->path().string());
    }
    return hits;
}

class WifiControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // the log of the test goes to a file of the box, to be searched
        box_.write("/usr/data/zuvo/log/zlog.conf",
                   "[formats]\nbox = \"%V [%F:%L] %m\"\n[rules]\nmy_cat.DEBUG \"" +
                       box_.path("/var/log/box.log") + "\"; box\n");
        // The rules written above must be in place before this call, and the log must be open
        // before init_wifi. wpa_supplicant is not started here; tests that need it do so
        // themselves.
        ASSERT_EQ(log_init(TQ58_LOG_CONF), 0);
        init_wifi();
    }
    void TearDown() override
    {
        // The reverse of the set-up: the Wi-Fi side is shut down while wpa_supplicant still runs,
        // and the log closes last so that the earlier steps can still write to it.
        deinit_wifi();
        env_.stop_supplicant();
        log_fini();
    }

    std::string conf() const { return box_.read("/usr/data/wpa_supplicant.conf"); }
    mode_t conf_mode() const
    {
        struct stat st {};
        stat(box_.path("/usr/data/wpa_supplicant.conf").c_str(), &st);
        // The mask drops the file type and keeps the permission and special bits: 0100600 becomes
        // 0600.
        return st.st_mode & 07777;
    }
    /* list_network without its header. */
    std::string networks() const
    {
        std::string out = env_.wpa_cli({"list_network"});
        size_t nl = out.find('\n');
        return nl == std::string::npos ? "" : out.substr(nl + 1);
    }

    // box_ must stay declared before env_, which is built from it; members are destroyed in
    // reverse order, so the box also outlives env_.
    BoxRoot box_;
    WifiEnv env_{box_};
};

// "what" labels a failure through SCOPED_TRACE. Name and password are handed on with c_str(), so a
// zero byte inside one would cut it short.
struct Credentials {
    const char *what;
    std::string ssid;
    std::string pass;
};

TEST_F(WifiControl, NamesAndPasswordsReachWpaSupplicantByteForByte)
{
    ASSERT_TRUE(env_.start_supplicant());
    // The accepted limits are here too: a name of 32 bytes, passwords of 8 and 63, and 64 hex
    // digits. The cases run on one wpa_supplicant without clean-up between them, so each join has
    // to replace the network of the one before.
    const Credentials cases[] = {
        {"quotes", "My \"Net\" 'x'", "pa\"ss'word"},
        {"dollar and backquote", "$HOME `id`", "$(touch PWNED)"},
        {"semicolon and newline", "a;b\nc", "pass;word\nnext"},
        {"backslash", "back\\slash\\", "\\\\\\\\\\\\\\\\"},
        {"UTF-8", "Café ♫ 网络", "пароль-密码-ok"},
        {"command in the name", "$(touch PWNED)", "plainpass"},
        {"32-byte name", std::string(32, 'N'), "12345678"},
        {"8-byte password", "Eight", "abcdefgh"},
        {"63-byte password", "SixtyThree", std::string(63, 'p')},
        {"64 hex digits", "HexKey", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"tab and escape", "tab\there\x1b", "tabbed\tpassword"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(connect_wifi(c.ssid.c_str(), c.pass.c_str()), 0);
        // one network, named as wpa_cli prints its bytes, in list and status
        const std::string listed = networks();
        const size_t tab = listed.find('\t');
        ASSERT_NE(tab, std::string::npos) << listed;
        // The id before the first tab is left out, as it grows with each join. Comparing all the
        // rest of the text also proves there is no second network.
        EXPECT_EQ(listed.substr(tab), "\t" + wpa_printed(c.ssid) + "\tany\t[CURRENT]\n");
        const std::string status = env_.wpa_cli({"status"});
        // The leading newline keeps the search from matching inside the "bssid=" line.
        EXPECT_NE(status.find("\nssid=" + wpa_printed(c.ssid) + "\n"), std::string::npos) << status;
        // the saved file: owner only, the name's bytes, the derived PSK
        const std::string saved = conf();
        EXPECT_EQ(conf_mode(), 0600u);
        EXPECT_EQ(conf_ssid_bytes(conf_value(saved, "ssid")), c.ssid);
        const std::string psk = conf_value(saved, "psk");
        // 64 hex digits are the key itself, so nothing is derived and the file holds them in lower
        // case. This case needs its upper-case digits: the password search further down is
        // case-sensitive and would otherwise find the key in the saved file.
        if (c.pass.size() == 64) {
            std::string lower = c.pass;
            for (char &ch : lower)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(psk, lower);
        } else {
            EXPECT_EQ(psk, openssl_psk(c.ssid, c.pass));
            bool ascii = true;
            for (unsigned char ch : c.pass + c.ssid)
                ascii = ascii && ch >= 32 && ch < 127;
            // wpa_passphrase gives a second opinion for printable ASCII, bytes 32 to 126, in both
            // name and password. "a;b\nc" is left out because its newline is byte 10; openssl has
            // already checked it.
            if (ascii) {
                EXPECT_EQ(psk, passphrase_psk(c.ssid, c.pass));
            }
        }
        // the password is nowhere under the box root, the PSK only in the file
        EXPECT_EQ(files_holding(box_.root(), c.pass), std::vector<std::string>{});
        EXPECT_EQ(files_holding(box_.root(), psk),
                  std::vector<std::string>{box_.path("/usr/data/wpa_supplicant.conf")});
    }
    // A shell that ran "$(touch PWNED)" from a name or password would leave this file in the
    // working directory, or in the box, which is walked next.
    EXPECT_FALSE(fs::exists("PWNED"));
    std::error_code ec;
    for (auto &e : fs::recursive_directory_iterator(box_.root(), ec))
        EXPECT_NE(e.path().filename(), "PWNED");
    EXPECT_NE(box_.command_log().find(" psk <hidden>\n"), std::string::npos);

    // a fresh wpa_supplicant on the saved file knows the same network (its
    // ids counted afresh)
    const std::string before = networks();
    // The new process knows nothing but the saved file, so this proves that the last join was
    // saved and can be read back, tab and escape byte included.
    env_.stop_supplicant();
    ASSERT_TRUE(env_.start_supplicant());
    /* Whether it has already taken the network up ("[CURRENT]") depends on
     * how soon it is asked: the list is compared without that flag. */
    std::string after = networks();
    if (size_t at = after.find("[CURRENT]"); at != std::string::npos)
        after.erase(at, 9);
    EXPECT_EQ(after, "0\t" + wpa_printed(cases[std::size(cases) - 1].ssid) + "\tany\t\n");
    EXPECT_NE(before.find("\t" + wpa_printed(cases[std::size(cases) - 1].ssid) + "\tany\t[CURRENT]\n"),
              std::string::npos)
        << before;
}

TEST_F(WifiControl, RefusedInputLeavesTheSavedNetworkAndFileAlone)
{
    ASSERT_TRUE(env_.start_supplicant());
    ASSERT_EQ(connect_wifi("Home", "home-password"), 0);
    const std::string saved = conf();
    const std::string listed = networks();
    // The log is compared again after networks() has run in the loop, so the test's own
    // env_.wpa_cli calls must not appear in it.
    const std::string commands = box_.command_log();
    // The lengths lie one step outside what is accepted: 7 bytes under 8, 65 over 64, 33 over 32,
    // and an empty name. The 64-character password fails by its single "g".
    const Credentials refused[] = {
        {"7-byte password", "Home2", "1234567"},
        {"64 characters, not hex", "Home2", std::string(63, 'a') + "g"},
        {"65-byte password", "Home2", std::string(65, 'a')},
        {"33-byte name", std::string(33, 'N'), "longenough"},
        {"empty name", "", "longenough"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(connect_wifi(c.ssid.c_str(), c.pass.c_str()), -1);
        EXPECT_EQ(conf(), saved);
        EXPECT_EQ(networks(), listed);
        // wpa_supplicant was not even asked
        EXPECT_EQ(box_.command_log(), commands);
        if (!c.pass.empty()) {
            EXPECT_EQ(files_holding(box_.root(), c.pass), std::vector<std::string>{});
        }
    }
    EXPECT_NE(box_.read("/var/log/box.log").find("refused, the password is shorter than 8 bytes"),
              std::string::npos);
}

TEST_F(WifiControl, OpenAndHiddenNetworks)
{
    ASSERT_TRUE(env_.start_supplicant());
    // not in the (empty) scan table: hidden, scanned for by name
    ASSERT_EQ(connect_wifi("Cafe Open", ""), 0);
    std::string saved = conf();
    EXPECT_EQ(conf_value(saved, "key_mgmt"), "NONE");
    EXPECT_EQ(conf_value(saved, "scan_ssid"), "1");
    // An open network still gets a psk, derived from a fixed placeholder; key_mgmt=NONE is what
    // makes it open.
    EXPECT_EQ(conf_value(saved, "psk"), openssl_psk("Cafe Open", WIFI_OPEN_PLACEHOLDER));

    // in the scan table by its whole name: not hidden; a name it only
    // begins with is
    env_.set_scan_results(std::string(k_header) +
                          "02:11:22:33:44:55\t2437\t-50\t[WPA2-PSK-CCMP][ESS]\tHome\n");
    // Both steps are needed: scan_wifi writes the list file, and get_wifi_list_from_txt builds the
    // table from it.
    ASSERT_EQ(scan_wifi(), 0);
    ASSERT_NE(get_wifi_list_from_txt(), nullptr);
    ASSERT_EQ(connect_wifi("Home", "home-password"), 0);
    saved = conf();
    EXPECT_EQ(conf_value(saved, "scan_ssid"), "");
    EXPECT_EQ(conf_value(saved, "key_mgmt"), "");
    ASSERT_EQ(connect_wifi("Hom", "home-password"), 0);
    EXPECT_EQ(conf_value(conf(), "scan_ssid"), "1");
    // The third join of this test, so its id is 2; ids 0 and 1 went with "Cafe Open" and "Home".
    EXPECT_EQ(networks(), "2\tHom\tany\t[CURRENT]\n");
}

TEST_F(WifiControl, SavedNetworksAreReadDeletedAndSelectedByName)
{
    ASSERT_TRUE(env_.start_supplicant());
    ASSERT_EQ(connect_wifi("Two words", "password-one"), 0);
    // a second one beside it, the way another client would add it
    env_.wpa_cli({"add_network"});
    // The added network has id 1, as "Two words" holds 0. An unquoted ssid is read as hex, which
    // avoids quoting the quotes.
    env_.wpa_cli({"set_network", "1", "ssid", hex_text("Zwei \"W\"")});
    env_.wpa_cli({"set_network", "1", "key_mgmt", "NONE"});
    EXPECT_EQ(get_connect_wifi_num(), 2);
    ASSERT_EQ(get_connect_wifi_msg(), 0);
    wifi_info_t *info = get_wifi_info();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->saved_count, 2);
    EXPECT_EQ(info->saved[0].net_id, 0);
    EXPECT_STREQ(info->saved[0].ssid, "Two words");
    EXPECT_EQ(info->saved[1].net_id, 1);
    // The table keeps names as wpa_cli prints them, with a backslash before each quote, while the
    // calls below take the plain bytes.
    EXPECT_STREQ(info->saved[1].ssid, "Zwei \\\"W\\\"");

    change_wifi_to_connect("Zwei \"W\"");
    EXPECT_NE(networks().find("1\tZwei \\\"W\\\"\tany\t[CURRENT]"), std::string::npos) << networks();
    delete_saved_wifi_by_ssid("Zwei \"W\"");
    // Selecting network 1 disabled network 0, and deleting 1 does not enable it again.
    EXPECT_EQ(networks(), "0\tTwo words\tany\t[DISABLED]\n");
    delete_all_saved_wifi();
    EXPECT_EQ(networks(), "");
    EXPECT_EQ(get_connect_wifi_num(), 0);
    EXPECT_EQ(get_connect_wifi_msg(), -1);
    EXPECT_EQ(is_wifi_saved(), -1);
}

TEST_F(WifiControl, TheConfigurationResetKeepsItPrivate)
{
    ASSERT_TRUE(env_.start_supplicant());
    ASSERT_EQ(connect_wifi("Home", "home-password"), 0);
    EXPECT_EQ(is_wifi_saved(), 1);
    ASSERT_EQ(reset_wpa_supplicant_conf(), 0);
    EXPECT_EQ(conf(), "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=GB\n");
    EXPECT_EQ(conf_mode(), 0600u);
    // No saved network is -1, not 0, so the result must not be tested as a plain truth value.
    EXPECT_EQ(is_wifi_saved(), -1);
    // missing: -1, and none is made
    unlink(box_.path("/usr/data/wpa_supplicant.conf").c_str());
    EXPECT_EQ(reset_wpa_supplicant_conf(), -1);
    EXPECT_FALSE(box_.exists("/usr/data/wpa_supplicant.conf"));
    EXPECT_EQ(is_wifi_saved(), -1);
}

TEST_F(WifiControl, ScanWritesTheListAndTheTableIsBuiltFromIt)
{
    std::string text = k_header;
    text += "aa:aa:aa:aa:aa:01\t2412\t-70\t[WPA2-PSK-CCMP][ESS]\tDup\n";
    text += "aa:aa:aa:aa:aa:02\t2412\t-40\t[WPA2-PSK-CCMP][ESS]\tDup\n";  // second AP: dropped
    text += "aa:aa:aa:aa:aa:03\t2412\t-55\t[ESS]\tOpen]Net\n";             // "]" in the name
    text += "aa:aa:aa:aa:aa:04\t2412\t-60\t[WPA-PSK-TKIP][ESS]\t\n";         // no name
    text += "aa:aa:aa:aa:aa:05\t2412\t-60\t[WPA2-PSK-CCMP]\tBox001\n";      // kept
    text += "aa:aa:aa:aa:aa:06\t2412\t-30\t[ESS]\tbad\\x00name\n";         // zero byte
    text += "aa:aa:aa:aa:aa:07\t2412\t-60\t[ESS]\tEqual B\n";
    // An escaped backslash followed by the plain text "x00", not a zero byte, so this entry stays
    // while the one before the last is dropped.
    text += "aa:aa:aa:aa:aa:08\t2412\t-45\t[ESS]\tslash\\\\x00 \\xe2\\x82\\xac <&\\\">\n";
    env_.set_scan_results(text);
    EXPECT_EQ(check_scan_result(), 1);
    ASSERT_EQ(scan_wifi(), 0);
    EXPECT_EQ(box_.read(WIFI_LIST_FILE), text);
    wifi_info_t *info = get_wifi_list_from_txt();
    ASSERT_NE(info, nullptr);
    struct Want {
        const char *ssid, *bssid, *signal;
        int encrypted;
    };
    // Strongest first. "Box001" and "Equal B" tie at -60 and keep their order in the text. "Dup"
    // comes last because its first line counts, with -70, although the dropped one had -40. Eight
    // lines less the second "Dup", the nameless one and the zero byte leave five.
    const Want want[] = {
        {"slash\\\\x00 \\xe2\\x82\\xac <&\\\">", "aa:aa:aa:aa:aa:08", "-45", 0},
        {"Open]Net", "aa:aa:aa:aa:aa:03", "-55", 0},
        {"Box001", "aa:aa:aa:aa:aa:05", "-60", 1},
        {"Equal B", "aa:aa:aa:aa:aa:07", "-60", 0},
        {"Dup", "aa:aa:aa:aa:aa:01", "-70", 1},
    };
    ASSERT_EQ(info->scan_count, 5);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(info->scan[i].ssid, want[i].ssid);
        EXPECT_STREQ(info->scan[i].bssid, want[i].bssid);
        EXPECT_STREQ(info->scan[i].signal, want[i].signal);
        EXPECT_EQ(info->scan[i].encrypted, want[i].encrypted);
    }
    // The table holds the printed form; decoding turns the doubled backslash into one and the
    // three \x escapes into the bytes of the euro sign.
    EXPECT_EQ(wifi_unescape_name(info->scan[0].ssid), "slash\\x00 \xe2\x82\xac <&\">");

    // nothing found: five tries, then the list is gone
    env_.set_scan_results(k_header);
    EXPECT_EQ(check_scan_result(), 0);
}

TEST(WifiScanTable, AHundredEntriesAtMostAndNamesCut)
{
    auto *info = static_cast<wifi_info_t *>(calloc(1, sizeof(wifi_info_t)));
    std::string text = k_header;
    for (int i = 0; i < 101; i++) {
        char line[128];
        // The signals run through -40 to -46 again and again, so the text is not sorted and the
        // order checked below has to come from the parser.
        snprintf(line, sizeof line, "aa:bb:cc:dd:ee:%02x\t5180\t-%d\t[WPA2-PSK-CCMP]\tnet%03d\n", i % 256,
                 40 + i % 7, i);
        text += line;
    }
    // At -20 this would sort to the very front if it were read, so its absence shows that the
    // limit applies to the input before sorting.
    text += "aa:bb:cc:dd:ee:ff\t5180\t-20\t[ESS]\t" + std::string(200, 'L') + "\n";
    wifi_parse_scan_text(text.c_str(), info);
    EXPECT_EQ(info->scan_count, 100);
    for (int i = 1; i < 100; i++)
        EXPECT_GE(atoi(info->scan[i - 1].signal), atoi(info->scan[i].signal));
    // the long one was line 102: not read
    for (int i = 0; i < 100; i++)
        EXPECT_NE(info->scan[i].ssid[0], 'L');
    // The table is cleared so that the second parse starts from zeros, as the first did after
    // calloc.
    memset(info, 0, sizeof *info);
    wifi_parse_scan_text((std::string(k_header) + "aa:bb:cc:dd:ee:ff\t5180\t-20\t[ESS]\t" +
                          std::string(200, 'L') + "\n")
                             .c_str(),
                         info);
    ASSERT_EQ(info->scan_count, 1);
    EXPECT_EQ(std::string(info->scan[0].ssid), std::string(127, 'L'));
    free(info);
}

TEST(WifiNames, EscapesOfWpaCliAreDecoded)
{
    // The last three are not complete, known escapes: a \x with one digit, a backslash at the end
    // and an unknown letter. They come back unchanged, with nothing lost.
    const std::pair<const char *, std::string> cases[] = {
        {"plain", "plain"},
        {"a\\\"b", "a\"b"},
        {"a\\\\b", "a\\b"},
        {"\\e\\n\\r\\t", "\x1b\n\r\t"},
        {"\\xe2\\x82\\xac", "\xe2\x82\xac"},
        {"\\x4", "\\x4"},
        {"end\\", "end\\"},
        {"\\q", "\\q"},
    };
    for (const auto &[printed, bytes] : cases)
        EXPECT_EQ(wifi_unescape_name(printed), bytes) << printed;
}

TEST_F(WifiControl, TheDefaultRouteTestReadsRealRoutes)
{
    EXPECT_EQ(check_internet("wlan0"), 0);
    ASSERT_EQ(run_shell("/sbin/ip addr add 198.51.100.7/24 dev wlan0 && "
                     "/sbin/ip route add default via 198.51.100.1 dev wlan0"),
              0);
    EXPECT_EQ(check_internet("wlan0"), 1);
    // The default route exists but belongs to wlan0, so the interface name has to match as well.
    EXPECT_EQ(check_internet("eth1"), 0);
    ASSERT_EQ(run_shell("/sbin/ip route del default && /sbin/ip addr del 198.51.100.7/24 dev wlan0"), 0);
    EXPECT_EQ(check_internet("wlan0"), 0);
    // no route table at all: counted as a network
    box_.write("/standin/ip", "exit 0\n");
    // A copy, because the pointer from getenv may no longer be valid after setenv.
    std::string old_path = getenv("PATH");
    setenv("PATH", "/nonexistent", 1);
    // EXPECT and not ASSERT, so that PATH is restored even when this check fails.
    EXPECT_EQ(check_internet("wlan0"), 1);
    setenv("PATH", old_path.c_str(), 1);
}

} // namespace
