/*
 * decoder_test_util.h - what the decoder library's tests share: the
 * generated audio files, running ffmpeg and ffprobe as references, and
 * reading a session to its end the way the player's decoder thread does.
 */
#ifndef TQ58_TEST_DECODER_UTIL_H
#define TQ58_TEST_DECODER_UTIL_H

#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "box_root.h"
#include "run_command.h"
#include "zuvo_decoder.h"

namespace dectest {

constexpr int kBlock = 32000;  // the player's read size

inline std::string fixture(const std::string &name)
{
    return binary_path("fixtures/audio/" + name);
}

/* Runs argv (no shell) and returns its standard output; "" on failure. */
inline std::string run_capture(const std::vector<std::string> &args)
{
    int status = -1;
    std::string out = run_output(args, &status);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

/* FFmpeg's own decode of a file as interleaved signed 32-bit samples. */
inline std::string ffmpeg_s32(const std::string &file, int rate = 0)
{
    return ffmpeg_s32le(file, rate);
}

/* What ffprobe says of the first audio stream ("stream.sample_rate", ...)
 * and of the file ("format.duration", ...; tags as "format.tag:title" with
 * the key lower-cased). */
inline std::map<std::string, std::string> ffprobe(const std::string &file)
{
    std::string text = run_capture(
        {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=sample_rate,channels,bits_per_sample,bits_per_raw_sample,bit_rate:"
         "format=duration,bit_rate:format_tags",
         file});
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line == "[STREAM]" || line == "[FORMAT]") {
            section = line == "[STREAM]" ? "stream." : "format.";
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || section.empty())
            continue;
        std::string key = line.substr(0, eq);
        if (key.rfind("TAG:", 0) == 0) {
            key = "tag:" + key.substr(4);
            for (auto &c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        out[section + key] = line.substr(eq + 1);
    }
    return out;
}

struct Decoded {
    std::string bytes;
    std::vector<int> counts;  // every value AudioCodecRead returned
};

/* Reads a session in the player's block size until the library reports its
 * end (a negative count); stops after max_reads as a guard. */
inline Decoded read_all(int handle, int block = kBlock, int max_reads = 1000000)
{
    Decoded d;
    std::vector<uint8_t> buf(static_cast<size_t>(block));
    for (int i = 0; i < max_reads; i++) {
        int n = AudioCodecRead(handle, buf.data(), block);
        d.counts.push_back(n);
        if (n <= 0)
            break;
        d.bytes.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
    }
    return d;
}

inline std::string decode_file(const std::string &file, const char *option = nullptr,
                               const char *container = nullptr, int rate = 0)
{
    int h = AudioCodecOpen(file.c_str(), option, container, rate);
    if (h < 0)
        return "";
    Decoded d = read_all(h);
    AudioCodecClose(h);
    return d.bytes;
}

}  // namespace dectest

#endif
