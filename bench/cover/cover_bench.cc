/*
 * cover_bench.cc - what a cover costs against decoding its picture: a
 * 3000 x 3000 JPEG (a smooth picture made by ImageMagick on the first run)
 * through set_cover_by_data, against a bare libjpeg-turbo decode of the
 * same bytes into one buffer, in the same run.
 *
 *   BM_CoverAgainstDecode  each iteration times both; reports cover_ms,
 *                          decode_ms and time_ratio (target at most 1.3)
 *   BM_PeakMemory          two child processes of this binary, one that
 *                          converts the picture once and one that only
 *                          decodes it; reports their peak resident sizes
 *                          and rss_ratio (target at most 1.25)
 *
 * The cover is written under a temporary box root.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include <benchmark/benchmark.h>

#include "image_interface.h"

extern char **environ;

namespace {

const std::string kData = TQ58_BENCH_DATA;
const std::string kPicture = kData + "/cover-3000x3000.jpg";
std::string g_self;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* The picture, made once. */
std::string picture()
{
    if (!std::filesystem::exists(kPicture)) {
        std::filesystem::create_directories(kData);
        const std::string tmp = kPicture + ".tmp.jpg";
        const std::string cmd =
            "convert -size 375x375 xc:black -fill white -draw 'ellipse 110,120 60,50 0,360' "
            "-blur 0x40 -resize 3000x3000! \\( -size 3000x3000 xc: -sparse-color bilinear "
            "'0,0 #c02828 2999,0 #30b040 0,2999 #2838c8 2999,2999 #e8d850' \\) +swap "
            "-compose screen -composite -quality 95 '" + tmp + "' && mv '" + tmp + "' '" +
            kPicture + "'";
        if (system(cmd.c_str()) != 0)
            return "";
    }
    return read_file(kPicture);
}

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

/* The bare decode: the whole picture into one buffer (freed here). */
bool bare_decode(const std::string &bytes)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    unsigned char *image = nullptr;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_jpeg_error;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(image);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    image = static_cast<unsigned char *>(std::malloc(stride * cinfo.output_height));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(image[stride * 1500 + 4500]);
    std::free(image);
    return true;
}

bool convert(const std::string &bytes)
{
    return set_cover_by_data(reinterpret_cast<const unsigned char *>(bytes.data()),
                             IMAGE_TYPE_ANY, bytes.size()) == 0;
}

double seconds_of(bool (*fn)(const std::string &), const std::string &bytes, bool *ok)
{
    const auto t0 = std::chrono::steady_clock::now();
    *ok = fn(bytes) && *ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CoverAgainstDecode(benchmark::State &state)
{
    const std::string bytes = picture();
    if (bytes.empty()) {
        state.SkipWithError("no picture (is ImageMagick installed?)");
        return;
    }
    double cover = 0, decode = 0;
    bool ok = true;
    for (auto _ : state) {
        decode += seconds_of(bare_decode, bytes, &ok);
        cover += seconds_of(convert, bytes, &ok);
    }
    if (!ok) {
        state.SkipWithError("a decode or a conversion failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cover_ms"] = cover / n * 1e3;
    state.counters["decode_ms"] = decode / n * 1e3;
    state.counters["time_ratio"] = cover / decode;
}
BENCHMARK(BM_CoverAgainstDecode)->Unit(benchmark::kMillisecond)->MinTime(3);

/* The peak resident kilobytes of this binary run as "--child MODE". */
long child_peak_kb(const char *mode)
{
    char *argv[] = {const_cast<char *>(g_self.c_str()), const_cast<char *>("--child"),
                    const_cast<char *>(mode), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_maxrss;
}

void BM_PeakMemory(benchmark::State &state)
{
    if (picture().empty()) {
        state.SkipWithError("no picture (is ImageMagick installed?)");
        return;
    }
    long cover = 0, decode = 0;
    for (auto _ : state) {
        cover = child_peak_kb("convert");
        decode = child_peak_kb("decode");
    }
    if (cover <= 0 || decode <= 0) {
        state.SkipWithError("a child failed");
        return;
    }
    state.counters["rss_cover_kb"] = static_cast<double>(cover);
    state.counters["rss_decode_kb"] = static_cast<double>(decode);
    state.counters["rss_ratio"] = static_cast<double>(cover) / static_cast<double>(decode);
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

/* A temporary box root for the cover, removed at the end. */
struct BoxRoot {
    std::string dir;
    BoxRoot()
    {
        char tmpl[] = "/tmp/tq58-bench-cover-XXXXXX";
        if (mkdtemp(tmpl)) {
            dir = tmpl;
            std::filesystem::create_directories(dir + "/usr/data/zuvo");
            setenv("TQ58_ROOT", dir.c_str(), 1);
        }
    }
    ~BoxRoot()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

} // namespace

int main(int argc, char **argv)
{
    BoxRoot box;
    g_self = std::filesystem::canonical("/proc/self/exe");
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string bytes = read_file(kPicture);
        const bool ok = std::strcmp(argv[2], "convert") == 0 ? convert(bytes) : bare_decode(bytes);
        return ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
