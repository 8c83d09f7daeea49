/*
 * Turns a signed manifest into a release description and later holds a downloaded archive to it.
 * KivoRelease::verify decodes the base64 fields, checks the signature over the decoded bytes with
 * the given key, and then parses those same bytes through KivoRelease::decode.
 * KivoRelease::validate compares an archive with the size and hash of a release. Malformed JSON
 * surfaces as a standard exception, while signature, platform, size and archive mismatches surface
 * as KivoServiceError. No state is kept between calls.
 */
#include "update/kivo_release.h"

#include "base/kivo_service_error.h"
#include "update/kivo_config.h"

#include "common/hex.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kivo {

namespace {

// Four different failures in verify share this text, so it does not tell bad base64 from an
// unusable key or a signature that does not match.
constexpr const char* kSignatureText = "업데이트 서명을 확인하지 못했어요.";
// Also used by verify for an announced size out of range, not just for another platform.
constexpr const char* kPlatformText = "이 앱에 맞는 버전이 아니에요.";
constexpr const char* kArchiveText = "업데이트 파일이 일치하지 않아요.";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The update key: a PKCS#1 RSAPublicKey in DER, nothing before or after it.
std::unique_ptr<EVP_PKEY, PkeyFree> rsaPublicKey(std::string_view der) {
    if (der.empty()) return nullptr;
    EVP_PKEY* raw = nullptr;
    // The decoder writes the key it builds into `raw`, so `raw` must outlive the decoding.
    // "type-specific" selects the bare PKCS#1 structure for RSA rather than the
    // SubjectPublicKeyInfo wrapping.
    std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
            OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!ctx) return nullptr;
    auto data = reinterpret_cast<const unsigned char*>(der.data());
    std::size_t left = der.size();
    // OpenSSL moves `data` and `left` past what it consumed, which is what lets the check below
    // refuse trailing bytes.
    bool decoded = OSSL_DECODER_from_data(ctx.get(), &data, &left) == 1;
    // Ownership is taken before the checks, so a key that is built and then refused is still
    // freed.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    if (!decoded || left != 0 || !key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
    return key;
}

// True only when OpenSSL reports the PKCS#1 v1.5 SHA-256 signature as valid.
bool signatureHolds(EVP_PKEY* key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Filled in by the init call and owned by `ctx`; it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
    // OpenSSL can report errors with values other than 0, so anything but 1 counts as invalid.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<std::string> decodeBase64Strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' at the end count as padding; one left inside the loop's range is refused by
    // base64Value, as in "A===" or "AB=C".
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int v = base64Value(static_cast<unsigned char>(text[i]));
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // One '=' leaves three digits, 18 bits for two bytes, and the low two bits are dropped: "TWE="
    // gives 19, 22, 4 and so 77, 97, "Ma".
    if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    } else if (count == 2) {
        // Two '=' leave 12 bits for one byte: "TQ==" gives 19 and 16, together 1232, and 1232 >> 4
        // is 77, "M". A single leftover digit cannot occur, because the length is a multiple of
        // four.
        out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return ombrel::lowerHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Checks presence and type only. Platform and size limits are applied by verify, so a direct
// caller gets unchecked values.
KivoRelease KivoRelease::decode(std::string_view bytes) {
    auto object = nlohmann::json::parse(bytes);
    if (!object.is_object()) throw std::runtime_error("release description: not a JSON object");
    auto text = [&](const char* key) {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            throw std::runtime_error(std::string("release description: no text \"") + key + "\"");
        return it->get<std::string>();
    };
    auto integer = [&](const char* key) {
        auto it = object.find(key);
        std::optional<std::int64_t> value;
        // A missing key leaves `value` absent and so fails the same way as one of the wrong type.
        if (it != object.end()) value = jsonInt64(*it);
        if (!value) throw std::runtime_error(std::string("release description: no integer \"") + key + "\"");
        return *value;
    };
    KivoRelease release;
    release.build = integer("build");
    release.version = text("version");
    release.platform = text("platform");
    release.notes = text("notes");
    release.sha256 = text("sha256");
    release.size = integer("size");
    return release;
}

KivoRelease KivoRelease::verify(std::string_view manifest, std::string_view key, std::string_view platform) {
    // The manifest is an object of text values only; a missing key counts as empty text.
    auto object = nlohmann::json::parse(manifest);
    if (!object.is_object()) throw std::runtime_error("release manifest: not a JSON object");
    for (const auto& [name, value] : object.items())
        if (!value.is_string()) throw std::runtime_error("release manifest: \"" + name + "\" is not text");
    auto field = [&](const char* name) {
        return object.contains(name) ? object[name].get<std::string>() : std::string();
    };

    // A missing field arrives here as empty text and decodes to zero bytes, so it is left to the
    // later checks to refuse it.
    auto signedBytes = decodeBase64Strict(field("signed"));
    if (!signedBytes) throw KivoServiceError(kSignatureText);
    auto signature = decodeBase64Strict(field("signature"));
    if (!signature) throw KivoServiceError(kSignatureText);
    auto publicKey = rsaPublicKey(key);
    if (!publicKey) throw KivoServiceError(kSignatureText);
    if (!signatureHolds(publicKey.get(), *signedBytes, *signature)) throw KivoServiceError(kSignatureText);

    // Parsing waits for the signature check and uses the very bytes that were checked, so no field
    // comes from data the signature does not cover.
    KivoRelease release = decode(*signedBytes);
    if (release.platform != platform) throw KivoServiceError(kPlatformText);
    // Both bounds are inclusive: 1 and 125829120 pass, 0 and 125829121 do not.
    if (release.size < 1 || release.size > kMaximumArchiveSize) throw KivoServiceError(kPlatformText);
    return release;
}

void KivoRelease::validate(std::string_view archive) const {
    // Comparing lengths first spares hashing an archive of the wrong size.
    if (static_cast<std::int64_t>(archive.size()) != size) throw KivoServiceError(kArchiveText);
    // An exact text comparison with lower-case digits: a description that spells its hash in upper
    // case does not match.
    if (sha256Hex(archive) != sha256) throw KivoServiceError(kArchiveText);
}

}  // namespace kivo
