/*
 * name_server.h - a name server of the test's own on port 53 of every
 * address (or of one) (A, AAAA and PTR records from its table, "no such
 * name" for the rest; or silent), and the test namespace's
 * /etc/resolv.conf naming the servers given (bind-mounted over it).
 */
#ifndef TQ58_TESTS_NAME_SERVER_H
#define TQ58_TESTS_NAME_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/* The name server. */
class NameServer {
public:
    /* On port 53 of the address given (every address when null). */
    explicit NameServer(bool silent, const char *address = nullptr) : silent_(silent)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (address)
            inet_pton(AF_INET, address, &a.sin_addr);
        // The socket is bound before the constructor returns, so a query sent right after it waits
        // in the socket's queue even if the thread has not run yet. When the bind fails no thread
        // starts and bound() tells the test.
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (bound_)
            thread_ = std::thread([this] { serve(); });
    }
    // serve() notices stop_ after one poll timeout at the latest when idle. The join comes before
    // the close because the thread uses fd_ and the records until it returns.
    ~NameServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return bound_; }
    int queries() const { return queries_; }
    /* The id of every query taken, in order. */
    std::vector<uint16_t> query_ids()
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        return ids_;
    }
    // The data is the record's raw wire form: ipv4() for A, ipv6() for AAAA, name_bytes() for PTR.
    // Give the name in lower case and without a final dot, since serve() looks it up in that form.
    // Adding the same name and type again gives one reply with several answers.
    void add(const std::string &name, uint16_t type, const std::string &rdata)
    {
        std::lock_guard<std::mutex> lock(records_mutex_);
        records_[{name, type}].push_back(rdata);
    }

    // A name in DNS wire form: each label after its length byte, then a zero byte. "ab.c" becomes
    // 2 a b 1 c 0; an empty name gives the zero byte alone.
    static std::string name_bytes(const std::string &name)
    {
        std::string out;
        size_t at = 0;
        while (at < name.size()) {
            size_t dot = name.find('.', at);
            if (dot == std::string::npos)
                dot = name.size();
            out += char(dot - at);
            out += name.substr(at, dot - at);
            at = dot + 1;
        }
        return out + '\0';
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout is what lets the loop see stop_ when no query comes.
            if (poll(&p, 1, 50) <= 0)
                continue;
            unsigned char q[512];
            sockaddr_storage from;
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            // The smallest question takes 17 bytes: a 12-byte header, the root name's single zero,
            // and two bytes each for type and class.
            if (n < 17)
                continue;
            {
                std::lock_guard<std::mutex> lock(records_mutex_);
                ids_.push_back(uint16_t(q[0] << 8 | q[1]));
            }
            // Counted after its id is stored, so a test that sees a count of n finds at least n
            // ids. Silent servers count and record queries as well.
            queries_++;
            if (silent_)
                continue;
            // The question: its labels, type and class.
            size_t at = 12;
            std::string name;
            while (at < size_t(n) && q[at]) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<char *>(q + at + 1), q[at]);
                at += q[at] + 1u;
            }
            at++;
            if (at + 4 > size_t(n))
                continue;
            uint16_t type = uint16_t(q[at] << 8 | q[at + 1]);
            at += 4;
            // DNS names match without regard to case, and resolvers may mix it. Only the lookup
            // key is lowered; the reply returns the question's bytes as they came.
            for (char &c : name)
                c = char(tolower(c));
            // Held until the reply is sent, because found points into records_ while add() may run
            // on the test's thread.
            std::lock_guard<std::mutex> lock(records_mutex_);
            // A name known under another type gets an empty success, not "no such name": with only
            // an A record, an AAAA query is answered with code 0 and no records.
            bool known = false;
            for (const auto &r : records_)
                known = known || r.first.first == name;
            auto found = records_.find({name, type});
            // Header and question are copied from the query, which keeps its id. What followed the
            // question, such as an EDNS record, is cut off, so the counts are rewritten below.
            std::string reply(reinterpret_cast<char *>(q), at);
            reply[2] = char(0x81);
            // The low four bits are the result code, 0 or 3 (no such name); 0x80 says recursion is
            // available.
            reply[3] = char(known ? 0x80 : 0x83);
            size_t answers = found == records_.end() ? 0 : found->second.size();
            reply[4] = 0;
            reply[5] = 1;
            reply[6] = 0;
            reply[7] = char(answers);
            reply[8] = reply[9] = reply[10] = reply[11] = 0;
            for (size_t i = 0; i < answers; i++) {
                const std::string &data = found->second[i];
                // A compression pointer to offset 12, where the question's name starts, in place
                // of repeating that name.
                reply += std::string("\xc0\x0c", 2);
                reply += char(type >> 8);
                reply += char(type & 0xff);
                // Class IN, then a time to live of 0x3c, 60 seconds.
                reply += std::string("\x00\x01\x00\x00\x00\x3c", 6);
                reply += char(data.size() >> 8);
                reply += char(data.size() & 0xff);
                reply += data;
            }
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }

    bool silent_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    /* (records may be added while the server serves) */
    std::mutex records_mutex_;
    std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> records_;
    std::vector<uint16_t> ids_;
    std::thread thread_;
};

inline std::string ipv4(const char *text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return std::string(reinterpret_cast<char *>(&a), 4);
}

inline std::string ipv6(const char *text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return std::string(reinterpret_cast<char *>(&a), 16);
}

/* The namespace's /etc/resolv.conf, naming the servers given. */
class ResolvConf {
public:
    explicit ResolvConf(const std::vector<std::string> &servers)
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/resolver-test-XXXXXX";
        if (!mkdtemp(dir))
            return;
        file_ = std::string(dir) + "/resolv.conf";
        std::ofstream out(file_);
        for (const auto &s : servers)
            out << "nameserver " << s << "\n";
        // Closing flushes the text to the file before the mount makes it the resolver's
        // configuration.
        out.close();
        mounted_ = mount(file_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_)
            error_ = strerror(errno);
    }
    ~ResolvConf()
    {
        // The mount goes first, which uncovers the former resolv.conf; then the file, since rmdir
        // takes only an empty directory.
        if (mounted_)
            umount("/etc/resolv.conf");
        if (!file_.empty()) {
            unlink(file_.c_str());
            rmdir(file_.substr(0, file_.rfind('/')).c_str());
        }
    }
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

private:
    std::string file_;
    bool mounted_ = false;
    std::string error_;
};

#endif
