/*
 * main.cc - hdxdec: decodes raw aptX HD codeword streams, from files or
 * standard input ("-"), into raw 16-bit interleaved stereo PCM on standard
 * output, each input in the order given with a decoder state of its own.
 *
 * One input's failure (open, allocation, initialisation) is reported and the
 * next one is tried; the exit status is 0 unless the options were wrong.
 */
#include <getopt.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aptxhd.h"
#include "hdxdec_pcm.h"

namespace {

// Stream buffers of 64 KiB: a few system calls per second of audio instead
// of dozens. Inputs are read one after the other, so the opened files share
// one buffer.
constexpr size_t kStreamBuffer = 64 * 1024;
char g_stdin_buffer[kStreamBuffer];
char g_stdout_buffer[kStreamBuffer];
char g_file_buffer[kStreamBuffer];

void usage(const char *prog)
{
    std::printf("Usage:\n"
                "  %s [OPTION]... <FILE>...\n"
                "\n"
                "Options:\n"
                "  -h, --help\t\tprint this help and exit\n"
                "  -v, --version\t\tprint library version and exit\n",
                prog);
    // What goes in and what comes out, for a person who has only the
    // program: neither stream has a header that would say.
    std::printf("\n"
                "Each FILE (\"-\" for standard input) is raw aptX HD: 6-byte blocks of two\n"
                "big-endian 24-bit codewords, with no header or container. The output on\n"
                "standard output is headerless PCM: signed 16-bit samples, %s-endian,\n"
                "2 channels interleaved (left, then right), at the rate the stream was\n"
                "encoded at, which the stream does not carry. For example:\n"
                "  %s song.aptxhd | sox -t raw -e signed -b 16 -c 2 -r 48000 - song.wav\n",
                std::endian::native == std::endian::little ? "little" : "big", prog);
}

void library_report()
{
    std::fputs("Linked apt-X library:\n", stderr);
    std::fprintf(stderr, "  build number:\t\t%s\n", aptxhdbtdec_build());
    std::fprintf(stderr, "  version number:\t%s\n", aptxhdbtdec_version());
}

/* Decodes one input to standard output; failures are reported on standard
 * error and end only this input. */
void decode_input(const char *name)
{
    const bool is_stdin = std::strcmp(name, "-") == 0;
    // Built with 64-bit file offsets, so fopen opens large files.
    FILE *in = is_stdin ? stdin : std::fopen(name, "r");
    if (!in) {
        std::fprintf(stderr, "Error: Couldn't open input stream: %s\n", std::strerror(errno));
        return;
    }
    if (!is_stdin)
        std::setvbuf(in, g_file_buffer, _IOFBF, sizeof g_file_buffer);
    auto close_input = [&] {
        if (!is_stdin)
            std::fclose(in);
    };

    void *state = std::malloc(SizeofAptxhdbtdec());
    if (!state) {
        std::fprintf(stderr, "Error: Couldn't allocate apt-X decoder: %s\n", std::strerror(errno));
        close_input();
        return;
    }
    if (aptxhdbtdec_init(state, 0) != 0) {
        std::fputs("Error: Couldn't initialize apt-X decoder\n", stderr);
        close_input();
        std::free(state);
        return;
    }

    // A read error ends the input as its end does; a trailing part block is
    // dropped. The program has one thread, so the streams need no locking.
    while (!feof_unlocked(in)) {
        unsigned char block[hdxdec::kBlockBytes];
        if (fread_unlocked(block, 1, sizeof block, in) != sizeof block)
            break;
        uint32_t codewords[2];
        hdxdec::block_codewords(block, codewords);
        int32_t left[hdxdec::kFramesPerBlock];
        int32_t right[hdxdec::kFramesPerBlock];
        // A block that fails its check comes out as silence; nothing to do.
        aptxhdbtdec_decodestereo(state, left, right, codewords);
        int16_t pcm[2 * hdxdec::kFramesPerBlock];
        hdxdec::interleave16(left, right, pcm);
        if (fwrite_unlocked(pcm, 1, sizeof pcm, stdout) < sizeof pcm)
            std::fputs("Warning: Couldn't write all samples\n", stderr);
    }

    close_input();
    aptxhdbtdec_destroy(state);
    std::free(state);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "hdxdec";
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    // Only the first option found decides.
    switch (getopt_long(argc, argv, "hv", long_options, nullptr)) {
    case 'h':
        usage(prog);
        return 0;
    case 'v':
        library_report();
        return 0;
    case -1:
        break;
    default:
        std::fprintf(stderr, "Try '%s --help' for more information.\n", prog);
        return 1;
    }
    if (optind >= argc) {
        usage(prog);
        return 0;
    }
    std::setvbuf(stdin, g_stdin_buffer, _IOFBF, sizeof g_stdin_buffer);
    std::setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);
    for (int i = optind; i < argc; i++)
        decode_input(argv[i]);
    return 0;
}
