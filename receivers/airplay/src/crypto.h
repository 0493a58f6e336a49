/*
 * crypto.h - the receiver's key and what it does with it: the answer to a
 * sender's Apple-Challenge, the digest check of RTSP requests when a
 * password is set, the RSA operations, Base64 and MD5 in hexadecimal.
 *
 * The key is read once by start_airplay from its file, before any
 * connection is accepted, and only read afterwards.
 */
#ifndef TQ58_AIRPLAY_CRYPTO_H
#define TQ58_AIRPLAY_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <string>

struct rtsp_message;

/* The key's file on the box. */
#define AIRPLAY_KEY_FILE "/usr/project/config/airplay/receiver_key.pem"

/* Reads the receiver's key from its file (box path): a regular file not
 * readable by group or others, holding a 2048-bit RSA private key in PEM.
 * 0, or -1 with a log line naming the path (no key is held then). */
int receiver_key_load(void);
/* Forgets the key. */
void receiver_key_release(void);
int receiver_key_loaded(void);

/* Base64 of the bytes (with "=" padding, no line breaks); the caller frees. */
char *base64_enc(const uint8_t *data, int length);
/* The bytes of a Base64 text (padded with "=" to a multiple of 4 first) in
 * a buffer of characters * 3 / 4 + 1 bytes that the caller frees; *length
 * gets their number, 0 or less when nothing could be decoded. */
uint8_t *base64_dec(const char *text, int *length);

/* The MD5 digest of the bytes in 32 lower-case hexadecimal digits; empty
 * when it cannot be made. */
std::string md5_hex(const void *data, size_t size);
inline std::string md5_hex(const std::string &text)
{
    return md5_hex(text.data(), text.size());
}

#define RSA_MODE_AUTH 0 /* PKCS #1 v1.5 type 1 signature over the input */
#define RSA_MODE_KEY 1  /* RSA-OAEP decryption */
/* The result in a buffer of the key's size (256 bytes) that the caller
 * frees; *outlen gets its length, -1 on failure, without a key or for
 * another mode. */
uint8_t *rsa_apply(const uint8_t *in, int length, int *outlen, int mode);

/* Adds "Apple-Response" to resp when req carries a usable Apple-Challenge;
 * local is the connection's own address. */
void apple_challenge(const struct sockaddr_storage *local, rtsp_message *req, rtsp_message *resp);

/* With a password set: 1 when the request passes, else 0 with resp made a
 * 401 carrying the connection's nonce (made at its first request). */
int rtsp_auth(std::string *nonce, const char *method, rtsp_message *req, rtsp_message *resp);

#endif
