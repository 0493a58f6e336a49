/*
 * airplay_bench.cc - the receiver's ALAC decoder against FFmpeg's ALAC
 * decoder (avcodec_send_packet / avcodec_receive_frame) on the same frames
 * in the same run: 352-sample compressed stereo 16-bit frames of music-like
 * audio (one encoder a packet, as a sender's), and verbatim frames. CPU time
 * per frame, and instructions per frame where the machine lets a process
 * count them; the target ratio is at most 1.0x. Beside it, the cost of
 * decrypting one packet with AES-128-CBC as the player does.
 */
#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alac.h"
#include "raop_sender.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Builds one fixed set of ALAC frames and runs it through two decoders, the receiver's and
// FFmpeg's, so that both see identical bytes. The frames are made once, on first use, and shared
// by the benchmarks and the instruction count through set_of(). Recorder keeps the CPU time of
// each run under its benchmark name, and main() looks those names up afterwards to print the
// ratios. The instruction counts come from a separate pass after the timed runs.
constexpr int k_frames = 352;
// 250 packets of 352 samples are 88,000 samples, just under two seconds at 44100 Hz, which is
// about one full swing of the envelope.
constexpr int k_packets = 250;

struct Frames {
    // The same index in both lists holds the same PCM, so the two kinds differ only in how it was
    // coded.
    std::vector<std::vector<uint8_t>> compressed, verbatim;
    std::vector<uint8_t> cookie;
};

/* About six seconds of music-like stereo: partials under a slow envelope,
 * a little noise, different on each channel. */
const Frames &frames()
{
    // Built on the first call and kept until the process ends, so references into it stay valid.
    // main() calls frames() before it runs the benchmarks, which keeps the encoding out of the
    // timings.
    static Frames f = [] {
        Frames out;
        std::vector<int16_t> pcm(k_frames * 2);
        uint32_t seed = 7;
        for (int p = 0; p < k_packets; p++) {
            for (int i = 0; i < k_frames; i++) {
                // Time runs on across packets (packet 1 starts at sample 352), so the waves have
                // no jump at a packet boundary.
                double t = (p * k_frames + i) / 44100.0;
                double env = 0.55 + 0.45 * std::sin(2 * M_PI * 0.5 * t);
                // Unsigned arithmetic wraps, and the fixed seed gives the same noise in each run.
                // The top 24 bits, scaled, become a value from -0.015 to just under 0.015.
                seed = seed * 1664525u + 1013904223u;
                double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.03;
                // The partials add up to at most 0.65 and the envelope to at most 1.0, so with
                // noise the peak is about 0.665, or 21,790 as a sample, well inside 16 bits.
                double l = env * (0.35 * std::sin(2 * M_PI * 196 * t) +
                                  0.2 * std::sin(2 * M_PI * 392 * t + 0.3) +
                                  0.1 * std::sin(2 * M_PI * 1176 * t)) + noise;
                double r = env * (0.3 * std::sin(2 * M_PI * 247 * t + 1) +
                                  0.15 * std::sin(2 * M_PI * 741 * t)) - noise;
                pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(l * 32767));
                pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(std::lround(r * 32767));
            }
            // The cookie is asked for with the first packet only; that one copy configures
            // FFmpeg's decoder for the whole set.
            out.compressed.push_back(raop::ffmpeg_frame(pcm.data(), k_frames, 44100,
                                                        p == 0 ? &out.cookie : nullptr));
            out.verbatim.push_back(raop::verbatim_frame(pcm.data(), k_frames));
        }
        return out;
    }();
    return f;
}

// The stream settings are filled in by hand, before the buffers are allocated. They must match how
// the frames were encoded; frame_length in particular follows k_frames. The caller releases the
// decoder with alac_free().
alac_decoder *make_decoder()
{
    alac_decoder *d = alac_create(16, 2);
    d->frame_length = k_frames;
    d->bit_depth = 16;
    d->rice_history_mult = 40;
    d->rice_initial_history = 10;
    d->rice_parameter_limit = 14;
    d->stream_channels = 2;
    d->max_run = 255;
    d->sample_rate = 44100;
    alac_allocate_buffers(d);
    return d;
}

// Owns its codec context, frame and packets through raw pointers that the destructor frees, so an
// object must not be copied. Call load() before decode().
class Ffmpeg {
public:
    Ffmpeg()
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
        ctx_ = avcodec_alloc_context3(codec);
        const std::vector<uint8_t> &cookie = frames().cookie;
        // FFmpeg's ALAC decoder reads its configuration from extradata while it opens, so this
        // comes before avcodec_open2(). The block is from av_mallocz() because
        // avcodec_free_context() frees it, and the zeroed padding is there for readers that run
        // past the end.
        ctx_->extradata = static_cast<uint8_t *>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ctx_->extradata, cookie.data(), cookie.size());
        ctx_->extradata_size = static_cast<int>(cookie.size());
        av_channel_layout_default(&ctx_->ch_layout, 2);
        ctx_->sample_rate = 44100;
        avcodec_open2(ctx_, codec, nullptr);
        frame_ = av_frame_alloc();
    }
    ~Ffmpeg()
    {
        for (AVPacket *p : packets_)
            av_packet_free(&p);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // Copies the frames into reference-counted packets ahead of the timed loop, so sending one
    // need not copy its data.
    void load(const std::vector<std::vector<uint8_t>> &src)
    {
        for (const auto &s : src) {
            AVPacket *p = av_packet_alloc();
            av_new_packet(p, static_cast<int>(s.size()));
            memcpy(p->data, s.data(), s.size());
            packets_.push_back(p);
        }
    }
    // Takes one packet in and one frame out, so nothing queues up between calls. The index must be
    // below size().
    bool decode(size_t i)
    {
        if (avcodec_send_packet(ctx_, packets_[i]) != 0 || avcodec_receive_frame(ctx_, frame_) != 0)
            return false;
        av_frame_unref(frame_);
        return true;
    }
    size_t size() const { return packets_.size(); }

private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    std::vector<AVPacket *> packets_;
};

const std::vector<std::vector<uint8_t>> &set_of(int verbatim)
{
    return verbatim ? frames().verbatim : frames().compressed;
}

void BM_receiver_alac(benchmark::State &state)
{
    const auto &set = set_of(static_cast<int>(state.range(0)));
    alac_decoder *d = make_decoder();
    // 704 samples of two bytes are 1408 bytes, the same k_frames * 4 that a full stereo frame must
    // return below.
    std::vector<int16_t> out(k_frames * 2);
    size_t i = 0;
    for (auto _ : state) {
        const auto &f = set[i];
        int n = alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), k_frames * 4,
                                  nullptr);
        if (n != k_frames * 4)
            state.SkipWithError("a frame did not decode");
        benchmark::DoNotOptimize(out.data());
        // Wraps from the last frame to the first, 249 to 0, without a division in the timed loop.
        i = i + 1 == set.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    alac_free(d);
}

void BM_ffmpeg_alac(benchmark::State &state)
{
    Ffmpeg ff;
    ff.load(set_of(static_cast<int>(state.range(0))));
    size_t i = 0;
    for (auto _ : state) {
        if (!ff.decode(i))
            state.SkipWithError("FFmpeg refused a frame");
        i = i + 1 == ff.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

/* One packet decrypted as the player does it: the IV set again, the whole
 * 16-byte blocks through AES-128-CBC, the tail copied. */
void BM_aes_cbc_packet(benchmark::State &state)
{
    // These frames were never encrypted, so the output is meaningless; the work depends on their
    // length, not their content.
    const auto &set = frames().compressed;
    uint8_t key[16], iv[16];
    for (int i = 0; i < 16; i++) {
        key[i] = static_cast<uint8_t>(i * 31 + 7);
        iv[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    // With padding on, EVP would hold back the last block for a final call; with it off, each
    // update delivers all its whole blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // A frame has to fit here entirely, since the decrypted blocks and the copied tail both land
    // in this buffer.
    std::vector<uint8_t> clear(2048);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const auto &f = set[i];
        // Rounds down to a multiple of 16: a 1000-byte frame gives 992 bytes to decrypt and 8 to
        // copy.
        const int whole = static_cast<int>(f.size() & ~size_t{15});
        int n = 0;
        // Null cipher and key keep the expanded key from the setup; only the IV is reset, so each
        // packet starts its own chain.
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(ctx, clear.data(), &n, f.data(), whole);
        memcpy(clear.data() + whole, f.data() + whole, f.size() - static_cast<size_t>(whole));
        benchmark::DoNotOptimize(clear.data());
        bytes += f.size();
        i = i + 1 == set.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    EVP_CIPHER_CTX_free(ctx);
}

// The argument name becomes part of the run's name, as in "BM_receiver_alac/verbatim:0". main()
// searches for exactly that text, so change both together.
BENCHMARK(BM_receiver_alac)->Arg(0)->Arg(1)->ArgName("verbatim");
BENCHMARK(BM_ffmpeg_alac)->Arg(0)->Arg(1)->ArgName("verbatim");
BENCHMARK(BM_aes_cbc_packet);

/* Keeps the CPU time per iteration of each run, by name. */
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // Aggregate rows such as means are passed over. The time is in the run's own unit,
        // nanoseconds by default, which main() relies on when it prints "ns".
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                cpu_ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu_ns;
};

/* Instructions of fn, or -1 when the machine gives no counter. */
long long instructions(const std::function<void()> &fn)
{
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    // Leaving out kernel work lets an unprivileged process open the counter under stricter system
    // settings, and keeps the figure to the decoder's own code.
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Pid 0 with CPU -1 follows the calling thread on whichever CPU it runs; work that fn handed
    // to other threads would not be counted.
    int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd < 0)
        return -1;
    ioctl(fd, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    fn();
    ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
    long long count = -1;
    if (read(fd, &count, sizeof count) != sizeof count)
        count = -1;
    close(fd);
    return count;
}

void report_instructions()
{
    for (int verbatim = 0; verbatim < 2; verbatim++) {
        const auto &set = set_of(verbatim);
        alac_decoder *d = make_decoder();
        std::vector<int16_t> out(k_frames * 2);
        // Decoder setup and packet loading stay outside the counted functions, so each side is
        // charged for one pass over the set.
        long long ours = instructions([&] {
            for (const auto &f : set)
                alac_decode_frame(d, f.data(), static_cast<int>(f.size()), out.data(), k_frames * 4,
                                  nullptr);
        });
        alac_free(d);
        Ffmpeg ff;
        ff.load(set);
        long long theirs = instructions([&] {
            for (size_t i = 0; i < ff.size(); i++)
                ff.decode(i);
        });
        const char *kind = verbatim ? "verbatim" : "compressed";
        // A missing count on either side leaves no ratio to print, so this kind is passed over.
        if (ours < 0 || theirs < 0) {
            printf("%s: instruction counters are not available here\n", kind);
            continue;
        }
        const double n = static_cast<double>(set.size());
        printf("%s: %.0f instructions a frame against FFmpeg's %.0f: ratio %.2fx\n", kind,
               static_cast<double>(ours) / n, static_cast<double>(theirs) / n,
               static_cast<double>(ours) / static_cast<double>(theirs));
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    size_t bytes = 0;
    for (const auto &f : frames().compressed)
        bytes += f.size();
    printf("%d packets of %d frames; compressed frames average %zu bytes\n", k_packets, k_frames,
           bytes / frames().compressed.size());
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    // A benchmark filter on the command line may leave out either side, so a ratio is printed only
    // when both were recorded. Below 1.0 the receiver's decoder is the cheaper.
    for (const char *arg : {"0", "1"}) {
        const std::string suffix = std::string("/verbatim:") + arg;
        auto ours = rec.cpu_ns.find("BM_receiver_alac" + suffix);
        auto theirs = rec.cpu_ns.find("BM_ffmpeg_alac" + suffix);
        if (ours != rec.cpu_ns.end() && theirs != rec.cpu_ns.end())
            printf("%s frames: %.0f ns a frame against FFmpeg's %.0f ns: ratio %.2fx (target <= 1.0x)\n",
                   arg[0] == '1' ? "verbatim" : "compressed", ours->second, theirs->second,
                   ours->second / theirs->second);
    }
    auto aes = rec.cpu_ns.find("BM_aes_cbc_packet");
    if (aes != rec.cpu_ns.end())
        printf("AES-128-CBC: %.0f ns a packet\n", aes->second);
    report_instructions();
    benchmark::Shutdown();
    return 0;
}
