// The signed release description and the checks of a downloaded release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// The largest archive a release may announce: 120 MiB.
inline constexpr std::int64_t kMaximumArchiveSize = 125'829'120;

struct KivoRelease {
    std::int64_t build = 0;
    std::string version;
    std::string platform;
    std::string notes;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::int64_t size = 0;

    // Decodes a release description: an object with all six keys of the right types.
    // Throws on anything else.
    static KivoRelease decode(std::string_view bytes);

    // Checks the manifest {"signed": base64, "signature": base64} against the update key
    // (PKCS#1 RSAPublicKey DER) and the expected platform, and returns the release it signs.
    static KivoRelease verify(std::string_view manifest, std::string_view key, std::string_view platform);

    // Checks the downloaded archive's length and SHA-256 against this release.
    void validate(std::string_view archive) const;
};

// Standard base64 with padding, nothing else: no line breaks, no characters outside the
// alphabet. Absent when the text is not that.
std::optional<std::string> decodeBase64Strict(std::string_view text);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace kivo
