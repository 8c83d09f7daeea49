// libFuzzer: everything the update and the service read from outside the app — property
// lists, strict base64, release files, release descriptions and signed manifests.
#include "update/bundle_info.h"
#include "update/kivo_config.h"
#include "update/kivo_release.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

// A PKCS#1 public key for the manifest checks, made once.
const std::string& publicKey() {
    static const std::string der = [] {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        OSSL_ENCODER_CTX* ctx =
                OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "DER", "type-specific", nullptr);
        unsigned char* data = nullptr;
        std::size_t length = 0;
        if (!ctx || OSSL_ENCODER_to_data(ctx, &data, &length) != 1) std::abort();
        std::string out(reinterpret_cast<char*>(data), length);
        OPENSSL_free(data);
        OSSL_ENCODER_CTX_free(ctx);
        EVP_PKEY_free(key);
        return out;
    }();
    return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 6) {
            case 0: kivo::plistBundleIdentifier(input); break;
            case 1:
                if (auto bytes = kivo::decodeBase64Strict(input)) {
                    // Strict base64 is four characters for every three bytes, rounded up.
                    if (input.size() != 4 * ((bytes->size() + 2) / 3)) std::abort();
                }
                break;
            case 2: kivo::KivoConfig::decode(input); break;
            case 3: kivo::KivoRelease::decode(input); break;
            case 4: kivo::KivoRelease::verify(input, publicKey(), "mac"); break;
            case 5:
                // The input as key data.
                kivo::KivoRelease::verify(R"({"signed":"e30=","signature":"AAAA"})", input, "mac");
                break;
        }
    } catch (const std::exception&) {
        // Refusals are the expected outcome.
    }
    return 0;
}
