// Compact JSON writer shared by both programs.
//
// It gives the form the agent apps and the page expect from us: no whitespace,
// every "/" written as "\/", the usual short escapes for control characters,
// everything else as UTF-8.  Text that is not valid UTF-8 cannot be written.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace ombrel {

class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws JsonWriteError when a string is not valid UTF-8 or a number is not finite.
std::string writeJson(const nlohmann::json& value);

// Appends the JSON string literal for `text` (with quotes) to `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace ombrel
