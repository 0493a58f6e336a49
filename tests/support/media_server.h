/*
 * media_server.h - busybox httpd as the media server of a UPnP playback
 * test: it serves a folder on an address and port, answers Range requests
 * with 206 (the decoder's seeks over HTTP need them), and runs either in the
 * test's own network namespace (loopback) or in the peer's namespace of a
 * UpnpTestNet. Ended (by its own pid) when the object goes.
 */
#ifndef TQ58_TEST_MEDIA_SERVER_H
#define TQ58_TEST_MEDIA_SERVER_H

#include <sys/types.h>

#include <string>

class UpnpTestNet;

class MediaServer {
public:
    /* Serves `dir` on ip:port; in the peer's namespace when `net` is
     * given. Waits (up to 10 s) until the port answers. */
    MediaServer(const std::string &dir, const std::string &ip, int port,
                const UpnpTestNet *net = nullptr);
    ~MediaServer();
    MediaServer(const MediaServer &) = delete;
    MediaServer &operator=(const MediaServer &) = delete;

    /* True once it answers. */
    bool ok() const { return ok_; }
    /* "http://ip:port/name". */
    std::string url(const std::string &name) const;
    /* The folder it serves. */
    const std::string &dir() const { return dir_; }

private:
    std::string dir_, ip_;
    int port_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

#endif
