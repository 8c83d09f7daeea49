// Just enough of URL syntax for the app's own checks: the parts of an absolute
// URL, percent-decoding and query items.
#pragma once

#include "common/hex.h"

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

struct UrlParts {
    std::string scheme;               // as written
    std::optional<std::string> host;  // absent without "//"; as written
    std::string path;                 // still percent-encoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Splits "scheme://host/path?query#fragment".  Absent for text without a scheme.
std::optional<UrlParts> parseUrl(std::string_view url);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
using ombrel::percentDecode;

// The first query item called `name`, percent-decoded: absent when there is
// none; an item without "=" has no value (the inner optional is empty).
std::optional<std::optional<std::string>> queryItem(std::string_view query, std::string_view name);

}  // namespace kivo
