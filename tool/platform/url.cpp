/*
 * Cuts a URL into scheme, host, path, query and fragment, and reads the last path segment and the
 * query items out of the result. Both parsing entry points share one splitter and differ only in
 * whether it checks the characters of the parts. The splitter peels parts off a shrinking view,
 * fragment first and path last, so the order of its steps matters. Path, query and fragment stay
 * percent-encoded in the result; the accessors split them first and decode each piece afterwards,
 * so escaped separators cannot be mistaken for real ones.
 */
#include "platform/url.h"

#include "common/hex.h"

namespace corvel {

namespace {

bool isHex(char c) { return ombrel::hexDigitValue(c) >= 0; }
// Plain ASCII ranges, independent of the locale: a byte of a non-ASCII character fits no class
// here, so strict parsing rejects it unless it is percent-escaped.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}

// Whether `part` holds only unreserved characters, sub-delimiters, well-formed percent escapes
// and the characters in `extra`.
bool valid(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '%') {
            // Both digits must lie inside the part: "%4" has size 2, so at i = 0 the test 2 >= 2
            // rejects it, while "%41" passes.
            if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Without `strict` the character checks are skipped, but empty text, a malformed scheme, a bad
// bracketed host or a non-digit port still gives none.
std::optional<ParsedUrl> split(std::string_view text, bool strict) {
    if (text.empty()) return std::nullopt;
    ParsedUrl url;
    std::string_view rest = text;
    // A part with a character a URL may not hold makes text no URL; a reported URL keeps it.

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment goes first because it may itself hold "?": "a?b#c?d" gives query "b" and
        // fragment "c?d". Cutting at the first "#" leaves a later one inside the fragment, which
        // only the strict check refuses.
        std::string_view fragment = rest.substr(hash + 1);
        if (strict && !valid(fragment, ":@/?")) return std::nullopt;
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        std::string_view query = rest.substr(mark + 1);
        if (strict && !valid(query, ":@/?")) return std::nullopt;
        url.query = std::string(query);
        rest = rest.substr(0, mark);
    }

    // A scheme is letters, digits, "+", "-" and "." after a first letter, before the first ":"
    // that comes ahead of any "/".
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
        // With no "/" at all, find gives npos, the largest value, so the colon still counts. In
        // "a/b:c" the slash comes first and the text stays a relative path.
        std::string_view scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
        for (char c : scheme)
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme = std::string(scheme);
        rest = rest.substr(colon + 1);
    }

    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        // A missing "/" needs its own case, since substr(npos) would throw.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // User information is dropped before the port is sought, because it may contain ":" too.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            if (strict && !valid(authority.substr(0, at), ":")) return std::nullopt;
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        if (!host.empty() && host[0] == '[') {
            auto close = host.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view literal = host.substr(1, close - 1);
            for (char c : literal)
                if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
            // For "[::1]:80" the host is "::1" and `port` is ":80"; the brackets keep the
            // address's colons apart from the port's.
            port = host.substr(close + 1);
            if (!port.empty() && port[0] != ':') return std::nullopt;
            host = literal;
            url.host = std::string(host);
        } else {
            if (auto colon = host.find(':'); colon != std::string_view::npos) {
                port = host.substr(colon);
                host = host.substr(0, colon);
            }
            if (strict && !valid(host, "")) return std::nullopt;
            url.host = ombrel::percentDecode(host);
        }
        // `port` still starts with its ":", hence substr(1). It is only checked, not stored, and
        // "host:" passes.
        if (!port.empty())
            for (char c : port.substr(1))
                if (!isDigit(c)) return std::nullopt;
    }

    if (strict && !valid(rest, ":@/")) return std::nullopt;
    url.path = std::string(rest);
    return url;
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) { return split(text, true); }

std::optional<ParsedUrl> splitReportedUrl(std::string_view text) { return split(text, false); }

std::string ParsedUrl::lastPathComponent() const {
    // Split the path as written, so that an escaped "/" stays inside its segment.
    if (path.empty()) return {};
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    // For "/a/b//", `end` is 3 and `start` is 2, so the segment is the one character "b".
    auto start = path.rfind('/', end);
    std::size_t first = start == std::string::npos ? 0 : start + 1;
    return ombrel::percentDecode(std::string_view(path).substr(first, end - first + 1));
}

std::optional<std::vector<QueryItem>> ParsedUrl::queryItems() const {
    if (!query) return std::nullopt;
    std::vector<QueryItem> items;
    // An empty query, as in "x?", gives an empty list, not none.
    if (query->empty()) return items;
    std::string_view rest = *query;
    while (true) {
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        // Only the first "=" separates, so "a=b=c" has the value "b=c". An empty item is kept:
        // "a&&b" yields three, the middle one with an empty name and no value.
        if (auto eq = item.find('='); eq != std::string_view::npos)
            items.push_back({ombrel::percentDecode(item.substr(0, eq)), ombrel::percentDecode(item.substr(eq + 1))});
        else
            items.push_back({ombrel::percentDecode(item), std::nullopt});
        // Must precede the next line: npos + 1 wraps to 0, which would repeat the last item
        // forever.
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return items;
}

}  // namespace corvel
