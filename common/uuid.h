// 128-bit UUIDs in the 36-character hyphenated text form (8-4-4-4-12 hex digits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

class Uuid {
public:
    // Accepts exactly 36 characters, hex digits of either case grouped 8-4-4-4-12.
    static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) UUID from the system's cryptographic random source.
    static Uuid random();

    std::string lower() const;
    std::string upper() const;

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ombrel
