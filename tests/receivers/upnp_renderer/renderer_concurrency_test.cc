/*
 * renderer_concurrency_test.cc - the renderer's threads at once: three
 * control points calling actions, the position thread polling, the engine
 * pushing volumes and ending streams. Nothing may race (run under
 * ThreadSanitizer), deadlock or end in a state the actions cannot explain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dlna_render.h"
#include "renderer_test_util.h"

namespace {

class Concurrency : public RendererInProcess {};

TEST_F(Concurrency, ControlPointsPositionVolumeAndEnds)
{
    rec::set_status(2);
    rec::set_duration_ms(200000);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};

    auto control_point = [&](int id) {
        const std::string uri = "http://198.51.100.1:8000/cp" + std::to_string(id) + ".flac";
        int n = 0;
        while (!stop.load()) {
            switch (n++ % 9) {
            case 0: invoke0(avt_service(), "SetAVTransportURI", {{"CurrentURI", uri}, {"CurrentURIMetaData", ""}}); break;
            case 1: invoke0(avt_service(), "Play", {{"Speed", "1"}}); break;
            case 2: invoke0(avt_service(), "SetNextAVTransportURI", {{"NextURI", uri + "?next"}, {"NextURIMetaData", ""}}); break;
            case 3: invoke0(avt_service(), "GetPositionInfo"); break;
            case 4: invoke0(rcs_service(), "SetVolume", {{"Channel", "Master"}, {"DesiredVolume", std::to_string(n % 101)}}); break;
            case 5: invoke0(avt_service(), "Pause"); break;
            case 6: invoke0(avt_service(), "Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:10"}}); break;
            case 7: invoke0(rcs_service(), "GetVolumeDB", {{"Channel", "Master"}}); break;
            case 8: invoke0(avt_service(), n % 2 ? "Stop" : "GetMediaInfo"); break;
            }
            answered++;
        }
    };
    std::thread cps[] = {std::thread(control_point, 1), std::thread(control_point, 2), std::thread(control_point, 3)};
    std::thread pushes([&] {
        int step = 0;
        while (!stop.load()) {
            dlna_render_set_volume(step++ % 101);
            rec::set_position_s(step % 200);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread ends([&] {
        while (!stop.load()) {
            dlna_render_track_done();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // The position thread polls every 100 ms: let it run through several
    // polls with everything else going on.
    long q = rec::position_queries();
    ASSERT_TRUE(eventually([&] { return rec::position_queries() >= q + 10 && answered.load() >= 3000; }));
    stop = true;
    for (std::thread &t : cps)
        t.join();
    pushes.join();
    ends.join();

    // Still answering, in a state of its own table.
    ActionResult r = invoke0(avt_service(), "GetTransportInfo");
    EXPECT_EQ(r.code, 0);
    std::string state = r.get("CurrentTransportState");
    EXPECT_TRUE(state == "STOPPED" || state == "PLAYING" || state == "PAUSED_PLAYBACK") << state;
    r = invoke0(rcs_service(), "GetVolume", {{"Channel", "Master"}});
    EXPECT_EQ(r.code, 0);
}

}
