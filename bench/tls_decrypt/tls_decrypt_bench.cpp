// How fast the TLS library linked into this build decrypts what a broker sends: AES-256-GCM
// (the suite brokers pick: TLS_AES_256_GCM_SHA384, ECDHE-*-AES256-GCM-SHA384) over records of
// 16 KiB, on one core, for a few seconds. Built against mbedtls (the Windows DLL's, run under
// Wine) or OpenSSL (Linux's), so that the two back ends, and two mbedtls versions, compare on the
// same records:
//
//   tls_decrypt_bench [SECONDS]      prints "<library>: AES-256-GCM decrypt <N> MB/s"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(TARN_DECRYPT_OPENSSL)
#include <openssl/crypto.h>
#include <openssl/evp.h>
#else
#include <mbedtls/gcm.h>
#include <mbedtls/version.h>
#endif

namespace {

// Measures authenticated decryption alone: a fixed pattern is first sealed into kRecords
// ciphertexts with their IVs and tags, outside the timing. The timed loop then opens them in whole
// rounds until the requested seconds have passed, and stops with exit code 1 at the first tag that
// fails. Both back ends supply the same pair of lambdas, seal(r) and open(r), so the setup, the
// loop and the report are shared.
constexpr size_t kRecord = 16384;
constexpr size_t kRecords = 64;  // 1 MiB of records, decrypted round and round

struct Sealed {
    unsigned char iv[12];
    unsigned char tag[16];
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    unsigned char key[32];
    for (size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    std::vector<unsigned char> plain(kRecord * kRecords);
    for (size_t i = 0; i < plain.size(); ++i) {
        // The i / 251 term keeps the records from being identical: record 0 starts with byte 0,
        // record 1 (i = 16384) with 65.
        plain[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    }
    std::vector<unsigned char> cipher(plain.size());
    std::vector<unsigned char> out(kRecord);
    std::vector<Sealed> sealed(kRecords);
    // Sealing and opening must pass the same 13 bytes, or the tag does not match; the eight not
    // listed are zero.
    unsigned char aad[13] = {0x17, 0x03, 0x03, 0x40, 0x11};
    const char* library = "";

#if defined(TARN_DECRYPT_OPENSSL)
    library = OpenSSL_version(OPENSSL_VERSION);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto seal = [&](size_t r) {
        int length = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, sealed[r].iv);
        // A null output marks the input as additional data, which has to precede the record's
        // bytes.
        EVP_EncryptUpdate(ctx, nullptr, &length, aad, sizeof aad);
        EVP_EncryptUpdate(ctx, &cipher[r * kRecord], &length, &plain[r * kRecord], kRecord);
        EVP_EncryptFinal_ex(ctx, nullptr, &length);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed[r].tag);
    };
    auto open = [&](size_t r) {
        int length = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, sealed[r].iv);
        EVP_DecryptUpdate(ctx, nullptr, &length, aad, sizeof aad);
        EVP_DecryptUpdate(ctx, out.data(), &length, &cipher[r * kRecord], kRecord);
        // The expected tag must be set before the final call, which does the comparison and
        // returns 1 only on a match.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed[r].tag);
        return EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
    };
#else
    static char version[32];
    mbedtls_version_get_string(version);
    static char name[48];
    std::snprintf(name, sizeof name, "mbedtls %s", version);
    library = name;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // The length is in bits. The key is set up once here, while the OpenSSL lambdas pass it again
    // for each record.
    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
    auto seal = [&](size_t r) {
        mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, kRecord, sealed[r].iv, 12, aad,
                                  sizeof aad, &plain[r * kRecord], &cipher[r * kRecord], 16,
                                  sealed[r].tag);
    };
    auto open = [&](size_t r) {
        return mbedtls_gcm_auth_decrypt(&gcm, kRecord, sealed[r].iv, 12, aad, sizeof aad,
                                        sealed[r].tag, 16, &cipher[r * kRecord], out.data()) == 0;
    };
#endif

    for (size_t r = 0; r < kRecords; ++r) {
        // GCM needs a distinct IV per record under one key: record 3 gets twelve bytes of 3. One
        // byte value keeps them distinct up to 256 records.
        std::memset(sealed[r].iv, static_cast<int>(r), sizeof sealed[r].iv);
        seal(r);
    }
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    for (size_t round = 0; elapsed < seconds; ++round) {
        for (size_t r = 0; r < kRecords; ++r) {
            if (!open(r)) {
                std::fprintf(stderr, "tls_decrypt_bench: record %zu did not authenticate\n", r);
                return 1;
            }
            bytes += kRecord;
        }
        // Read once per round, so the run may exceed the request by up to one round, and bytes and
        // elapsed cover the same work.
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Every open overwrites out, so after a full round it holds the last record.
    if (std::memcmp(out.data(), &plain[(kRecords - 1) * kRecord], kRecord) != 0) {
        std::fprintf(stderr, "tls_decrypt_bench: wrong plaintext\n");
        return 1;
    }
    // MB is 10^6 bytes: 3000 rounds of 1048576 bytes in 3 s print 1049.
    std::printf("%s: AES-256-GCM decrypt %.0f MB/s\n", library, bytes / elapsed / 1e6);
    return 0;
}
