// Reading other programs' files and JSON texts outside the transcript's hot path.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// The whole contents of a regular file (symbolic links followed), or nullopt when it cannot be
// opened or read, or is no regular file (missing, a folder, a pipe or device, no permission).
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// Parses JSON text whose top level is an object or an array. Throws PlatformError naming
// `file` (when given) and the cause.
nlohmann::json parseJson(std::string_view text, const std::filesystem::path& file = {});

// The same, without an error: nullopt when the text does not parse or its top level is not
// an object.
std::optional<nlohmann::json> parseJsonObject(std::string_view text);

}  // namespace corvel
