/*
 * The player daemon in the YELTO work mode, with the real endpoint library:
 * tunecore in the test's namespaces on a fresh box root whose device-config
 * files each name a model of their own, the box's end of a veth link, and
 * the Yelto core's stand-in (yelto_core.py) in the peer's network
 * namespace. The core finds the endpoint by SOOD and asks it for its
 * information; both carry the vendor and model of the file the engine
 * chose, "Zuvo:" and the box root's MAC text, and the box's firmware
 * version. Stopping the network service, as the panel does before a
 * work-mode change, stops the endpoint.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <jansson.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "box_root.h"
#include "control_test_util.h"
#include "mq_transport.h"
#include "run_command.h"
#include "tunecore_box.h"
#include "upnp_net.h"
#include "wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_yelto_mode = 6;
const char k_mac[] = "02:5e:00:3a:b7:c4";
const char k_firmware[] = "317";

const char *const k_configs[] = {"configure_null",    "configure_48",      "configure_96",
                                 "configure_192_dop", "configure_192_d2p", "configure_384_dop",
                                 "configure_384_d2p", "configure_768_dop", "configure_768_d2p"};

/* The shipped config files, each with the model "TQ58 <its name>". */
void lay_out_configs(const BoxRoot &box)
{
    box.yelto_configs();
    for (const char *name : k_configs) {
        const std::string path = box.path(std::string("/usr/project/config/yelto/") + name);
        json_error_t error;
        json_t *config = json_load_file(path.c_str(), 0, &error);
        ASSERT_NE(config, nullptr) << name << ": " << error.text;
        json_object_set_new(config, "model", json_string((std::string("TQ58 ") + name).c_str()));
        ASSERT_EQ(json_dump_file(config, path.c_str(), JSON_INDENT(2)), 0) << name;
        json_decref(config);
    }
}

/* The thread names of a process. */
std::vector<std::string> thread_names(pid_t pid)
{
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    while (d) {
        dirent *e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    if (d)
        closedir(d);
    return names;
}

bool has_thread(pid_t pid, const std::string &name)
{
    for (const std::string &n : thread_names(pid))
        if (n == name)
            return true;
    return false;
}

std::string yelto_core(const UpnpTestNet &net, const std::string &args)
{
    return net.output("/usr/bin/python3 " + shell_quote(source_path("tests/tools/yelto_core.py")) +
                      " " + args);
}

/* The value of a key in the stand-in's JSON output ("" when absent). */
std::string value_of(const std::string &text, const std::string &key)
{
    const std::string needle = "\"" + key + "\": \"";
    size_t at = text.find(needle);
    if (at == std::string::npos)
        return "";
    at += needle.size();
    return text.substr(at, text.find('"', at) - at);
}

} // namespace

TEST(YeltoMode, TheCoreFindsTheEndpointWithTheChosenConfigsIdentityUntilTheServiceStops)
{
    BoxRoot box;
    UpnpTestNet net;
    ASSERT_TRUE(net.ok());
    box.write("/sys/class/net/wlan0/address", std::string(k_mac) + "\n");
    box.write("/etc/product_version/version.in", k_firmware);
    lay_out_configs(box);
    if (HasFatalFailure())
        return;
    TunecoreBox daemon{box, false};
    daemon.store_work_mode(k_yelto_mode);
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(daemon.open_mode("YELTO")) << daemon.log();

    // The file the engine chose.
    ASSERT_TRUE(daemon.wait_log("yelto_config:", 1, 0, k_event_bound)) << daemon.log();
    const std::string log = daemon.log();
    const size_t at = log.find("yelto_config:");
    const std::string path = log.substr(at + 13, log.find('\n', at) - at - 13);
    const std::string chosen = path.substr(path.rfind('/') + 1);
    ASSERT_EQ(path, box.path("/usr/project/config/yelto/" + chosen)) << path;
    const std::string model = "TQ58 " + chosen;

    // The SOOD answer, once the endpoint listens.
    std::string answer;
    const auto deadline = Clock::now() + 30s;
    while (answer.empty() && Clock::now() < deadline) {
        std::string out = yelto_core(net, "find --timeout 1");
        const size_t from = out.find("\"from\": \"" + std::string(UpnpTestNet::k_box_ip) + "\"");
        if (from != std::string::npos)
            answer = out.substr(out.rfind('\n', from) + 1, out.find('\n', from) - out.rfind('\n', from));
    }
    ASSERT_FALSE(answer.empty()) << daemon.log();
    EXPECT_EQ(value_of(answer, "vendor"), "Zuvo") << answer;
    EXPECT_EQ(value_of(answer, "model"), model) << answer;
    const std::string port = value_of(answer, "tcp_port");
    ASSERT_FALSE(port.empty()) << answer;

    // get_info on the control connection.
    const std::string info =
        yelto_core(net, "info " + std::string(UpnpTestNet::k_box_ip) + " " + port);
    EXPECT_EQ(value_of(info, "vendor"), "Zuvo") << info;
    EXPECT_EQ(value_of(info, "model"), model) << info;
    EXPECT_EQ(value_of(info, "unique_id"), std::string("Zuvo:") + k_mac) << info;
    EXPECT_EQ(value_of(info, "version"), k_firmware) << info;

    // The panel's work-mode change: the mode stored, then the network
    // service stopped; "yelto_func" ends within 2 s.
    ASSERT_TRUE(has_thread(daemon.pid(), "yelto_func"));
    const size_t from = daemon.log_size();
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_MODE_LOCAL), 0);
    ASSERT_EQ(send_mq_msg(MQ_PLAYER, nullptr, MQ_FLAG_STOP_SERVICE), 0);
    EXPECT_TRUE(daemon.wait_log("exit yelto_func\n", 1, from, k_event_bound)) << daemon.log().substr(from);
    EXPECT_TRUE(wait_for([&] { return !has_thread(daemon.pid(), "yelto_func"); }, slow_bound(2s), 5ms))
        << "joined within 2 s on a quiet machine";
    // Nobody answers any more.
    EXPECT_EQ(yelto_core(net, "find --timeout 1").find(UpnpTestNet::k_box_ip), std::string::npos);
}
