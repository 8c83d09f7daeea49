// The release file of an app bundle: "Contents/Resources/Kivo/release.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

struct KivoConfig {
    std::int64_t build = 0;
    std::string version;
    std::string rsa;  // base64 of the update public key (PKCS#1 RSAPublicKey DER)

    // Decodes the file's bytes: an object with "build" (integer), "version" and "rsa"
    // (text); other keys are ignored. Throws on anything else.
    static KivoConfig decode(std::string_view bytes);
    // Reads and decodes a file; throws when it cannot be read or does not decode.
    static KivoConfig read(const std::filesystem::path& file);
};

// The release file's place inside a bundle.
std::filesystem::path releaseFileOf(const std::filesystem::path& bundle);

// A JSON value as a 64-bit signed integer, the way a JSON decoder takes one: an integer,
// or a floating-point number with an exact integer value. Booleans are not numbers.
std::optional<std::int64_t> jsonInt64(const nlohmann::json& value);

// The files the service reads from disk (release files, key files, property lists) hold a
// few hundred bytes; anything past this is no such file and is not read.
inline constexpr std::uint64_t kSmallFileLimit = 1 << 20;

// Reads a whole regular file of at most kSmallFileLimit bytes without blocking on it (a
// named pipe or a device is refused); throws std::system_error naming the file on failure.
std::string readSmallFile(const std::filesystem::path& file);

}  // namespace kivo
