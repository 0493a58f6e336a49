/*
 * corpus_writer.cc - writes the seed corpora of the two AirPlay fuzz
 * targets from real frames: FFmpeg's ALAC encoder (one encoder a packet,
 * and the 4096-sample frames of m4a files ffmpeg made) and verbatim frames,
 * as bare frames and as RTP datagrams.
 *
 *   airplay_corpus_writer ALAC_DIR RTP_DIR
 */
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "alac_reference.h"
#include "raop_sender.h"

namespace {

// Builds two kinds of seed file: a leading byte followed by one ALAC frame, and a clear/encrypted
// byte followed by a run of tagged records. main synthesises PCM with block, encodes it, and keeps
// the FFmpeg frames to serve again as payloads of the datagram sequences. Longer frames come from
// temporary m4a files made by the ffmpeg program and split by demux_alac. The helpers with, rtp
// and record add the leading byte, packet header and record framing, and write_file replaces a
// file already at that path.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Returns 352 interleaved stereo pairs, 704 values. Kind 0 is one tone with the right channel at
// half level, kind 1 has unrelated tones, and other kinds are noise. For kind 1 at i = 0 the left
// is 0 and the right is 0.25 * sin(1) * 32767, about 6893.
std::vector<int16_t> block(int kind)
{
    std::vector<int16_t> pcm(352 * 2);
    // A fixed seed makes the noise the same on each run.
    uint32_t seed = 99;
    for (int i = 0; i < 352; i++) {
        double t = i / 44100.0;
        double l = 0, r = 0;
        if (kind == 0) {
            l = 0.6 * std::sin(2 * M_PI * 1000 * t);
            r = 0.3 * std::sin(2 * M_PI * 1000 * t);
        } else if (kind == 1) {
            l = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1320 * t);
            r = 0.25 * std::sin(2 * M_PI * 330 * t + 1);
        } else {
            seed = seed * 1664525u + 1013904223u;
            // The upper 24 bits over 2^24 give [0, 1), shifted to [-0.5, 0.5), so the scaled
            // sample stays within 16384 either way and fits 16 bits. The generator's low bits are
            // its least random and are dropped.
            l = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
            seed = seed * 1664525u + 1013904223u;
            r = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
        }
        pcm[2 * static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(l * 32767));
        pcm[2 * static_cast<size_t>(i) + 1] = static_cast<int16_t>(std::lround(r * 32767));
    }
    return pcm;
}

std::vector<uint8_t> with(uint8_t first, const std::vector<uint8_t> &rest)
{
    std::vector<uint8_t> v{first};
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

// Builds the 12-byte RTP header: version 2, marker bit and payload type in the second byte,
// big-endian sequence number, timestamp 0 and source 1.
std::vector<uint8_t> rtp(uint8_t type, uint16_t seq, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> d = {0x80, type, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                              0, 0, 0, 0, 0, 0, 0, 1};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Frames a datagram as tag 0, a 16-bit big-endian length and the bytes; 27 bytes start with 0, 0,
// 27. The datagram must not exceed 65535 bytes.
void record(std::vector<uint8_t> &in, const std::vector<uint8_t> &dgram)
{
    in.push_back(0);
    in.push_back(static_cast<uint8_t>(dgram.size() >> 8));
    in.push_back(static_cast<uint8_t>(dgram.size()));
    in.insert(in.end(), dgram.begin(), dgram.end());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: airplay_corpus_writer ALAC_DIR RTP_DIR\n");
        return 2;
    }
    const std::string alac = argv[1], rtp_dir = argv[2];
    std::filesystem::create_directories(alac);
    std::filesystem::create_directories(rtp_dir);

    const char *names[] = {"tone", "music", "noise"};
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 3; k++) {
        std::vector<int16_t> pcm = block(k);
        frames.push_back(raop::ffmpeg_frame(pcm.data(), 352, 44100));
        write_file(alac + "/ffmpeg352_" + names[k], with(0, frames.back()));
        write_file(alac + "/verbatim352_" + names[k], with(0, raop::verbatim_frame(pcm.data(), 352)));
    }

    /* 4096-sample frames of m4a files: the second packet of each. */
    char tmpl[] = "/tmp/airplay-corpus-XXXXXX";
    const std::string tmp = mkdtemp(tmpl);
    struct File {
        const char *name, *expr, *fmt;
        uint8_t pick;
    } files[] = {
        {"m4a4096_stereo16", "0.5*sin(2*PI*440*t)|0.4*sin(2*PI*(300+900*t)*t)", "s16p", 1},
        {"m4a4096_stereo24", "0.6*sin(2*PI*(100+5000*t)*t)|0.5*sin(2*PI*660*t)", "s32p", 3},
        {"m4a4096_mono16", "0.5*sin(2*PI*1000*t)", "s16p", 5},
        {"m4a4096_mono24", "0.3*sin(2*PI*(50+2000*t)*t)", "s32p", 7},
    };
    for (const File &f : files) {
        const std::string path = tmp + "/" + f.name + ".m4a";
        // No shell is involved, so the expressions need no quoting. A "|" separates channels, so
        // one expression gives mono. At 0.3 s there are 13230 samples, which is three packets of
        // 4096 and one of 942, so the second is a full one.
        if (!run_quiet({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        std::string("aevalsrc=exprs=") + f.expr + ":s=44100:d=0.3", "-c:a", "alac",
                        "-sample_fmt", f.fmt, path}))
            return 1;
        AlacStream s = demux_alac(path);
        // Also catches a failed demux, which yields no packets.
        if (s.packets.size() < 2)
            return 1;
        write_file(alac + "/" + f.name, with(f.pick, s.packets[1]));
    }
    std::filesystem::remove_all(tmp);

    /* Datagram sequences: in order, with a gap and its resent packet, a
     * flush, short and foreign types; clear and encrypted. */
    std::array<uint8_t, 16> key, iv;
    // Fixed values keep the encrypted seed repeatable; the last key byte is 15 * 17 + 1 = 256,
    // stored as 0.
    for (int i = 0; i < 16; i++) {
        key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 17 + 1);
        iv[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 5 + 3);
    }
    for (int encrypted = 0; encrypted < 2; encrypted++) {
        std::vector<uint8_t> in{static_cast<uint8_t>(encrypted)};
        auto payload = [&](size_t k) {
            // Works on a copy, so encryption leaves the shared frames clear.
            std::vector<uint8_t> p = frames[k % frames.size()];
            if (encrypted)
                raop::encrypt_payload(p, key, iv);
            return p;
        };
        // The counter wraps at 16 bits, hence the test for inequality: 0xFFFC to 0xFFFE, then 0 to
        // 3. 0xFFFF is left out to make the gap, and only the first datagram has the marker bit
        // (0xE0 against 0x60).
        for (uint16_t seq = 0xFFFC; seq != 4; seq++)
            if (seq != 0xFFFF)
                record(in, rtp(seq == 0xFFFC ? 0xE0 : 0x60, seq, payload(seq)));
        std::vector<uint8_t> resent = {0x80, 0xD6, 0, 1};
        // The missing 0xFFFF packet travels whole, with its own RTP header, behind a four-byte
        // outer header.
        std::vector<uint8_t> inner = rtp(0x60, 0xFFFF, payload(1));
        resent.insert(resent.end(), inner.begin(), inner.end());
        record(in, resent);
        record(in, {0x80, 0xD4, 0, 7, 0, 0, 0, 0});
        // The payload is one byte short of 16 and goes in unencrypted in both files; sequence 9
        // also leaves 4 to 8 missing.
        record(in, rtp(0x60, 9, std::vector<uint8_t>(15, 0)));
        // Unlike tag 0, this tag has no length or data after it.
        in.push_back(1); /* flush */
        // Forty datagrams in order from a new starting number, none with the marker bit, cycling
        // through the three frames: 500 % 3 = 2 starts with noise.
        for (uint16_t seq = 500; seq < 540; seq++)
            record(in, rtp(0x60, seq, payload(seq)));
        write_file(rtp_dir + (encrypted ? "/sequence_encrypted" : "/sequence_clear"), in);
    }
    return 0;
}
