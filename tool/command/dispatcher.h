// The command tool's dispatcher: the command-line check and the four commands.
#pragma once

#include "core/errors.h"
#include "common/uuid.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct Desktop;

struct Corvel {
    // Checks the argument vector (program path first, then five values), runs the command and
    // returns the reply object; the desktop actions work on `desktop`. Throws CommandError,
    // KivoOwnerError or PlatformError.
    static nlohmann::json run(const std::vector<std::string>& arguments, Desktop& desktop);

    // The process id of "claude-reload": a signed 32-bit decimal (optional sign, digits only,
    // leading zeros allowed) greater than 0.
    static std::optional<int> processID(std::string_view text);
};

}  // namespace corvel
