/*
 * Takes URL text apart by searching for its delimiters in a fixed order, and looks up query items.
 * parseUrl checks just the scheme's characters and leaves the parts encoded; queryItem works on
 * such a raw query and decodes only the pieces it has cut out.
 */
#include "base/url.h"

#include <cctype>

namespace kivo {

std::optional<UrlParts> parseUrl(std::string_view url) {
    UrlParts parts;
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme = std::string(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    // The fragment goes first, then the query, so a "?" after the "#" stays in the fragment:
    // "a:b#c?d" has the fragment "c?d" and no query.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // User information and port are not part of the host: "u@h:80" first loses "u@", then
        // ":80".
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (std::size_t port = authority.rfind(':');
            port != std::string_view::npos && authority.find(']') == std::string_view::npos)
            authority = authority.substr(0, port);
        parts.host = std::string(authority);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    parts.path = std::string(rest);
    return parts;
}

std::optional<std::optional<std::string>> queryItem(std::string_view query, std::string_view name) {
    std::size_t i = 0;
    while (i <= query.size()) {
        std::size_t amp = query.find('&', i);
        std::string_view item = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
        std::size_t eq = item.find('=');
        // Decoding after the split keeps an encoded delimiter inside its item: "a=1%262" gives
        // "1&2" for "a". Without "=" the whole item is the name.
        std::string itemName = percentDecode(item.substr(0, eq));
        if (itemName == name) {
            if (eq == std::string_view::npos) return std::optional<std::string>();
            return std::optional<std::string>(percentDecode(item.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        i = amp + 1;
    }
    return std::nullopt;
}

}  // namespace kivo
