/*
 * raop_sender_main.cc - the test sender from a shell: streams a file of raw
 * 16-bit little-endian stereo PCM to a receiver's RTP port.
 *
 *   raop_sender --port P [--host ADDR] [--source ADDR] [--codec alac|verbatim]
 *               [--key HEX32 --iv HEX32] [--first-seq N] [--drop N,N,...]
 *               [--speed X] [--linger MS] FILE
 *
 * It prints "control port N" first (the port that answers resend requests),
 * then streams, keeps answering for --linger ms (default 1000) and prints
 * each resend request it took as "resend FIRST COUNT".
 */
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "raop_sender.h"

namespace {

bool hex16(const char *text, std::array<uint8_t, 16> *out)
{
    if (strlen(text) != 32)
        return false;
    for (size_t i = 0; i < 16; i++) {
        unsigned v;
        if (sscanf(text + 2 * i, "%2x", &v) != 1)
            return false;
        (*out)[i] = static_cast<uint8_t>(v);
    }
    return true;
}

int usage()
{
    fprintf(stderr, "usage: raop_sender --port P [--host ADDR] [--source ADDR] "
                    "[--codec alac|verbatim] [--key HEX --iv HEX] [--first-seq N] "
                    "[--drop N,...] [--speed X] [--linger MS] FILE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    raop::RtpOptions o;
    std::string file;
    int linger_ms = 1000;
    bool have_key = false, have_iv = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--port" && (v = next()))
            o.port = atoi(v);
        else if (a == "--host" && (v = next()))
            o.receiver = v;
        else if (a == "--source" && (v = next()))
            o.source = v;
        else if (a == "--codec" && (v = next()))
            o.codec = strcmp(v, "verbatim") == 0 ? raop::Codec::Verbatim : raop::Codec::Alac;
        else if (a == "--key" && (v = next()))
            have_key = hex16(v, &o.key);
        else if (a == "--iv" && (v = next()))
            have_iv = hex16(v, &o.iv);
        else if (a == "--first-seq" && (v = next()))
            o.first_seq = static_cast<uint16_t>(strtoul(v, nullptr, 0));
        else if (a == "--drop" && (v = next())) {
            std::stringstream ss(v);
            std::string n;
            while (std::getline(ss, n, ','))
                o.drop.insert(static_cast<uint16_t>(strtoul(n.c_str(), nullptr, 0)));
        } else if (a == "--speed" && (v = next()))
            o.speed = atof(v);
        else if (a == "--linger" && (v = next()))
            linger_ms = atoi(v);
        else if (a.rfind("--", 0) != 0 && file.empty())
            file = a;
        else
            return usage();
    }
    if (file.empty() || o.port <= 0 || have_key != have_iv)
        return usage();
    o.encrypt = have_key;

    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        fprintf(stderr, "raop_sender: cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<int16_t> pcm(bytes.size() / 2);
    memcpy(pcm.data(), bytes.data(), pcm.size() * 2);

    raop::RtpSender sender(o);
    if (!sender.error().empty()) {
        fprintf(stderr, "raop_sender: %s\n", sender.error().c_str());
        return 1;
    }
    printf("control port %d\n", sender.control_port());
    fflush(stdout);
    if (!sender.load(pcm)) {
        fprintf(stderr, "raop_sender: encoding failed\n");
        return 1;
    }
    sender.send_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
    for (const auto &r : sender.requests())
        printf("resend %u %u\n", r.first, r.count);
    return 0;
}
