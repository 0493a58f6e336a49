/*
 * crypto.cc - the receiver's RSA key, the Apple-Challenge answer, the digest
 * check of requests, Base64 and MD5 in hexadecimal, over libcrypto.
 *
 * The key is never logged and never part of the program: it is read from
 * its file, which must be the box's own secret (no access for group or
 * others).
 */
#include "crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "box.h"
#include "common.h"
#include "rtsp.h"
#include "util.h"

namespace {

// Keeps one RSA private key for the process and builds the receiver's cryptographic answers on it.
// receiver_key_load has to succeed before rsa_apply can sign or decrypt; without a key the latter
// reports a length of -1. apple_challenge chains the Base64 helpers and rsa_apply to sign a
// sender's challenge, while rtsp_auth needs no key and checks a password digest made with md5_hex.
// Buffers returned by the Base64 and RSA functions come from malloc or calloc and belong to the
// caller.
EVP_PKEY *g_key = nullptr;
constexpr int k_key_bytes = 256;

/* The whole file, read through the descriptor whose kind and mode were
 * checked, so that what was checked is what is read. */
bool read_key_file(const std::string &path, std::string *pem)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from hanging on a FIFO before fstat can reject it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st{};
    // Mode 0640 is refused for its group read bit, 0600 passes. The size must be 1 to 65535 bytes,
    // which bounds the allocation below.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) == 0 &&
              st.st_size > 0 && st.st_size < 64 * 1024;
    if (ok) {
        pem->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < pem->size()) {
            ssize_t n = read(fd, pem->data() + got, pem->size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // An early end or a read error leaves got short, and the partial content is refused.
        ok = got == pem->size();
    }
    close(fd);
    return ok;
}

/* The quoted value of name="..." in a Digest header, or false. */
bool digest_param(const char *header, const char *name, std::string *value)
{
    const std::string key = std::string(name) + "=\"";
    const char *p = strstr(header, key.c_str());
    // A match counts only at the start of the header or after a space or comma, so looking for uri
    // does not stop at the tail of a longer name such as xuri.
    while (p && p != header && p[-1] != ' ' && p[-1] != ',')
        p = strstr(p + 1, key.c_str());
    if (!p)
        return false;
    p += key.size();
    const char *end = strchr(p, '"');
    if (!end)
        return false;
    value->assign(p, static_cast<size_t>(end - p));
    return true;
}

void refuse(const std::string &nonce, rtsp_message *resp)
{
    resp->respcode = 401;
    const std::string v = "Digest realm=\"taco\", nonce=\"" + nonce + "\"";
    msg_add_header(resp, "WWW-Authenticate", v.c_str());
}

} // namespace

int receiver_key_load(void)
{
    // The old key goes first, so a failed load leaves no key rather than the previous one.
    receiver_key_release();
    const std::string path = box_path(AIRPLAY_KEY_FILE);
    std::string pem;
    if (!read_key_file(path, &pem)) {
        log_error("receiver key %s refused: missing, not a regular file or readable by others\n",
                  path.c_str());
        OPENSSL_cleanse(pem.data(), pem.size());
        return -1;
    }
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The memory BIO reads straight from pem without copying it, so the text is wiped only after
    // the BIO has been freed.
    OPENSSL_cleanse(pem.data(), pem.size());
    // 2048 bits are 256 bytes, the k_key_bytes that rsa_apply allocates for its result; another
    // key size would break that match.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048) {
        EVP_PKEY_free(key);
        log_error("receiver key %s refused: not a 2048-bit RSA private key\n", path.c_str());
        return -1;
    }
    g_key = key;
    return 0;
}

void receiver_key_release(void)
{
    EVP_PKEY_free(g_key);
    g_key = nullptr;
}

int receiver_key_loaded(void)
{
    return g_key != nullptr;
}

char *base64_enc(const uint8_t *data, int length)
{
    if (length < 0)
        length = 0;
    // Each started group of 3 bytes becomes 4 characters: 8 bytes give 4 * (10 / 3) = 12, and 256
    // bytes give 344.
    const size_t out_len = 4 * ((static_cast<size_t>(length) + 2) / 3);
    auto *out = static_cast<char *>(malloc(out_len + 1));
    if (!out)
        return nullptr;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), data, length);
    out[out_len] = '\0';
    return out;
}

uint8_t *base64_dec(const char *text, int *length)
{
    if (length)
        *length = -1;
    if (!text)
        return nullptr;
    std::string padded(text);
    // Senders may leave out the trailing '=', but the block decoder takes only whole groups of 4.
    while (padded.size() % 4)
        padded += '=';
    auto *out = static_cast<uint8_t *>(malloc(padded.size() * 3 / 4 + 1));
    if (!out)
        return nullptr;
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char *>(padded.data()),
                            static_cast<int>(padded.size()));
    if (n > 0) {
        /* The block decoder counts padding as zero bytes; '=' may only
         * stand at the end. */
        size_t pad = 0;
        while (pad < 2 && pad < padded.size() && padded[padded.size() - 1 - pad] == '=')
            pad++;
        // "QUI" is padded to "QUI=", decodes to 3 bytes and loses 1 for the padding, leaving 2. A
        // lone "A" becomes "A===", whose first '=' at index 1 lies before 4 - 2 = 2, so it is
        // rejected.
        if (padded.find('=') < padded.size() - pad)
            n = -1;
        else
            n -= static_cast<int>(pad);
    }
    // Bad text gives -1 here but still a non-null buffer, so callers must test the length and free
    // the buffer either way.
    if (length)
        *length = n;
    return out;
}

std::string md5_hex(const void *data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr) != 1)
        return "";
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

uint8_t *rsa_apply(const uint8_t *in, int length, int *outlen, int mode)
{
    *outlen = -1;
    // The buffer is returned, zeroed, even when the operation is refused; null means only that the
    // allocation failed. Success shows in *outlen.
    auto *out = static_cast<uint8_t *>(calloc(1, k_key_bytes));
    if (!out)
        return nullptr;
    if (mode != RSA_MODE_AUTH && mode != RSA_MODE_KEY) {
        die("bad rsa mode");
        return out;
    }
    if (!g_key || !in || length < 0)
        return out;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(g_key, nullptr);
    // On the way in n is the room in out, on the way out the bytes produced: the full 256 for a
    // signature, fewer for a decrypted message.
    size_t n = k_key_bytes;
    int ok = 0;
    if (ctx && mode == RSA_MODE_AUTH)
        ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_sign(ctx, out, &n, in, static_cast<size_t>(length)) == 1;
    else if (ctx)
        ok = EVP_PKEY_decrypt_init(ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
             EVP_PKEY_decrypt(ctx, out, &n, in, static_cast<size_t>(length)) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok)
        *outlen = static_cast<int>(n);
    return out;
}

void apple_challenge(const sockaddr_storage *local, rtsp_message *req, rtsp_message *resp)
{
    const char *challenge = msg_get_header(req, "Apple-Challenge");
    if (!challenge || !*challenge || !local)
        return;
    int len = 0;
    uint8_t *chall = base64_dec(challenge, &len);
    if (!chall)
        return;
    // The limit keeps the message within buf: at most 16 challenge bytes, 16 of an IPv6 address
    // and 6 of hardware id make 38 of 48.
    if (len > 16) {
        log_warn("oversized Apple-Challenge!\n");
        free(chall);
        return;
    }
    if (len < 0) {
        free(chall);
        return;
    }
    uint8_t buf[48] = {};
    uint8_t *p = buf;
    memcpy(p, chall, static_cast<size_t>(len));
    p += len;
    free(chall);
    if (local->ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(local);
        memcpy(p, &a->sin6_addr, 16);
        p += 16;
    } else {
        const auto *a = reinterpret_cast<const sockaddr_in *>(local);
        memcpy(p, &a->sin_addr, 4);
        p += 4;
    }
    memcpy(p, config.hw_addr, 6);
    p += 6;
    int buflen = static_cast<int>(p - buf);
    // A 16-byte challenge with an IPv4 address makes 16 + 4 + 6 = 26 bytes; the signed message is
    // extended to 32 with the zeros buf started with.
    if (buflen < 32)
        buflen = 32;

    int reslen = 0;
    uint8_t *res = rsa_apply(buf, buflen, &reslen, RSA_MODE_AUTH);
    if (res && reslen > 0) {
        char *text = base64_enc(res, reslen);
        if (text) {
            // The answer goes out without Base64 padding: a 256-byte signature encodes to 344
            // characters ending in "==", of which 342 are sent.
            char *eq = strchr(text, '=');
            if (eq)
                *eq = '\0';
            msg_add_header(resp, "Apple-Response", text);
            free(text);
        }
    }
    free(res);
}

int rtsp_auth(std::string *nonce, const char *method, rtsp_message *req, rtsp_message *resp)
{
    const std::string password = airplay_password();
    if (password.empty())
        return 1;
    // The first request is refused whatever it carries, since the sender cannot know the nonce
    // yet. The caller keeps the string, and later requests are checked against it. If encoding
    // fails it stays empty, and the next request makes a new one.
    if (nonce->empty()) {
        uint8_t random[8];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            /* No randomness: a nonce from the clock, never a fixed one. */
            int64_t t = get_monotonic_raw_ns() ^ get_realtime_ns();
            memcpy(random, &t, sizeof random);
        }
        char *text = base64_enc(random, sizeof random);
        *nonce = text ? text : "";
        free(text);
        refuse(*nonce, resp);
        return 0;
    }
    const char *hdr = msg_get_header(req, "Authorization");
    std::string realm, username, response, uri;
    if (!hdr || strncmp(hdr, "Digest ", 7) != 0 || !digest_param(hdr, "realm", &realm) ||
        !digest_param(hdr, "username", &username) || !digest_param(hdr, "response", &response) ||
        !digest_param(hdr, "uri", &uri)) {
        refuse(*nonce, resp);
        return 0;
    }
    const std::string ha1 = md5_hex(username + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex(std::string(method) + ":" + uri);
    // This is the Digest scheme without qop: MD5 of HA1, nonce and HA2 joined by colons. The nonce
    // is the kept one, not the one in the header.
    const std::string expected = md5_hex(ha1 + ":" + *nonce + ":" + ha2);
    // The empty check stops a failed MD5 from matching an empty response. The sizes must agree
    // before CRYPTO_memcmp, which reads the same count from both sides and takes a time that does
    // not depend on where they differ.
    if (!expected.empty() && expected.size() == response.size() &&
        CRYPTO_memcmp(expected.data(), response.data(), expected.size()) == 0)
        return 1;
    log_warn("auth failed\n");
    refuse(*nonce, resp);
    return 0;
}
