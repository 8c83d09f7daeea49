#include "update/bundle_info.h"

#include "update/kivo_config.h"

#include "hex.h"
#include "utf8.h"

#include <exception>

namespace kivo {

namespace {

// Replaces the five predefined XML entities and numeric character references.
std::optional<std::string> unescapeXml(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        auto end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        auto entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") out.push_back('&');
        else if (entity == "lt") out.push_back('<');
        else if (entity == "gt") out.push_back('>');
        else if (entity == "quot") out.push_back('"');
        else if (entity == "apos") out.push_back('\'');
        else if (entity.size() > 1 && entity[0] == '#') {
            unsigned long code = 0;
            bool hex = entity[1] == 'x';
            auto digits = entity.substr(hex ? 2 : 1);
            if (digits.empty()) return std::nullopt;
            for (char c : digits) {
                int v = hex ? ombrel::hexDigitValue(c) : (c >= '0' && c <= '9') ? c - '0' : -1;
                if (v < 0) return std::nullopt;
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                if (code > 0x10FFFF) return std::nullopt;
            }
            ombrel::appendUtf8(out, static_cast<char32_t>(code));
        } else {
            return std::nullopt;
        }
        i = end;
    }
    return out;
}

}  // namespace

std::optional<std::string> plistBundleIdentifier(std::string_view plist) {
    // Walk the tags, keeping the depth of nested <dict> and <array> elements, and take the
    // <string> that follows <key>CFBundleIdentifier</key> in the outermost dictionary.
    int depth = 0;
    bool inPlistDict = false;
    bool wantValue = false;
    std::size_t pos = 0;
    while ((pos = plist.find('<', pos)) != std::string_view::npos) {
        if (plist.substr(pos, 4) == "<!--") {
            auto end = plist.find("-->", pos + 4);
            if (end == std::string_view::npos) return std::nullopt;
            pos = end + 3;
            continue;
        }
        auto close = plist.find('>', pos);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view tag = plist.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
        bool closing = tag[0] == '/';
        std::string_view name = tag.substr(closing ? 1 : 0);
        bool empty = !closing && name.size() > 1 && name.back() == '/';
        if (empty) name.remove_suffix(1);
        auto nameEnd = name.find_first_of(" \t\r\n");
        if (nameEnd != std::string_view::npos) name = name.substr(0, nameEnd);

        if (name == "dict" || name == "array") {
            if (empty) {
                if (depth == 1 && inPlistDict && wantValue) wantValue = false;
                continue;
            }
            if (closing) {
                --depth;
            } else {
                if (depth == 0 && name == "dict") inPlistDict = true;
                else if (depth == 1 && wantValue) wantValue = false;
                ++depth;
            }
            continue;
        }
        if (closing || depth != 1 || !inPlistDict) continue;
        if (name == "key" || name == "string") {
            if (empty) {
                if (name == "string" && wantValue) return std::string();
                wantValue = false;
                continue;
            }
            auto end = plist.find("</" + std::string(name) + ">", pos);
            if (end == std::string_view::npos) return std::nullopt;
            auto value = unescapeXml(plist.substr(pos, end - pos));
            pos = end;
            if (!value) return std::nullopt;
            if (name == "key") {
                wantValue = *value == "CFBundleIdentifier";
                continue;
            }
            if (wantValue) return value;
            continue;
        }
        wantValue = false;  // some other value (<integer>, <true/>, ...)
    }
    return std::nullopt;
}

std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
    try {
        return plistBundleIdentifier(readSmallFile(bundle / "Contents" / "Info.plist"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace kivo
