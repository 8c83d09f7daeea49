// Absolute and relative URLs as the accessibility layer hands them out: parsed strictly (a
// character a URL may not hold makes the text no URL) and split into their parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct QueryItem {
    std::string name;                  // percent-decoded
    std::optional<std::string> value;  // none when the item has no "="
};

struct ParsedUrl {
    std::string scheme;               // as written; empty for a relative reference
    std::optional<std::string> host;  // percent-decoded; none without an authority
    std::string path;                 // as written (percent-encoded)
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The last segment of the decoded path, trailing slashes ignored; "/" for the root path.
    std::string lastPathComponent() const;
    // The query split at "&" and at each item's first "="; none without a query.
    std::optional<std::vector<QueryItem>> queryItems() const;
};

// Text that is to become a URL: a character a URL may not hold makes it no URL.
std::optional<ParsedUrl> parseUrl(std::string_view text);
// A URL that the platform already holds as one (an app may report its page's address with
// characters such as "|" or a second "#" left unescaped): split the same way, with such
// characters kept. None only when the text cannot be split at all (no valid scheme, say).
std::optional<ParsedUrl> splitReportedUrl(std::string_view text);

}  // namespace corvel
