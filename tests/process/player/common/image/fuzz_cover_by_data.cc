/*
 * fuzz_cover_by_data.cc - any bytes through the whole cover path: type
 * detection, the decoder of the type, the resampler and encoder, and the
 * write of cover.jpg under a temporary box root made for the run.
 */
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_interface.h"

namespace {

struct TempRoot {
    std::string dir;
    TempRoot()
    {
        char tmpl[] = "/tmp/tq58-fuzz-cover-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        std::filesystem::create_directories(dir + "/usr/data/zuvo");
        setenv("TQ58_ROOT", dir.c_str(), 1);
        // small pictures keep the runs quick; the cap is tested elsewhere
        image_set_max_pixels(1u << 20);
    }
    ~TempRoot()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
TempRoot g_root;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // exactly the input on the heap, so any read past it is caught
    std::vector<unsigned char> in(data, data + size);
    const int ret = set_cover_by_data(in.empty() ? nullptr : in.data(), IMAGE_TYPE_ANY, in.size());
    if (ret != 0 && ret != -1)
        abort();
    return 0;
}
