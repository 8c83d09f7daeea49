/*
 * Turns a release file into a KivoConfig in one chain, from a size-limited read through JSON
 * parsing to checks on three required keys, where any failure leaves as an exception and no partly
 * filled config is returned.
 */
#include "update/kivo_config.h"

#include "common/regular_file.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kivo {

std::optional<std::int64_t> jsonInt64(const nlohmann::json& value) {
    // is_number_integer() is also true for unsigned values, so the second test keeps those for the
    // range check below; the parser stores non-negative integers as unsigned, so this branch takes
    // negatives such as -5.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // A build written as 12.0 or 1.2e1 gives 12, while 12.5 gives no value.
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly when integral.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

KivoConfig KivoConfig::decode(std::string_view bytes) {
    auto object = nlohmann::json::parse(bytes);  // throws on text that is not JSON
    if (!object.is_object()) throw std::runtime_error("release file: not a JSON object");
    // Other keys are ignored, and the strings are checked for type only, so an empty one passes.
    auto build = object.find("build");
    auto version = object.find("version");
    auto rsa = object.find("rsa");
    if (build == object.end() || version == object.end() || rsa == object.end())
        throw std::runtime_error("release file: a required key is missing");
    auto number = jsonInt64(*build);
    if (!number || !version->is_string() || !rsa->is_string())
        throw std::runtime_error("release file: a value has the wrong type");
    return KivoConfig{*number, version->get<std::string>(), rsa->get<std::string>()};
}

KivoConfig KivoConfig::read(const std::filesystem::path& file) { return decode(readSmallFile(file)); }

std::filesystem::path releaseFileOf(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "Resources" / "Kivo" / "release.json";
}

// bundleIdentifier reads Info.plist through this too, so the limit covers both files.
std::string readSmallFile(const std::filesystem::path& file) { return ombrel::readRegularFile(file, kSmallFileLimit); }

}  // namespace kivo
