#include "update/bundle_info.h"

#include "update/kivo_config.h"

#include "common/hex.h"
#include "common/utf8.h"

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
        if (entity == "amp")
            out.push_back('&');
        else if (entity == "lt")
            out.push_back('<');
        else if (entity == "gt")
            out.push_back('>');
        else if (entity == "quot")
            out.push_back('"');
        else if (entity == "apos")
            out.push_back('\'');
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

// One markup tag: "<name ...>", "</name>" or "<name/>".
struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;
};

// Where the walk through the list's tags stands.
struct PlistWalk {
    std::string_view plist;
    std::size_t pos = 0;       // just past the last tag read
    int depth = 0;             // nesting of <dict> and <array> elements
    bool inPlistDict = false;  // a <dict> has opened at the top
    bool wantValue = false;    // the last key of the outermost dictionary was CFBundleIdentifier
};

// The outcome of reading one <key> or <string>: go on, or stop with the answer (absent for
// a list that cannot be read).
struct Step {
    bool stop = false;
    std::optional<std::string> answer;
};

// The text between '<' and '>' of the next tag, comments passed over; absent at the end of
// the list and where a comment or a tag has no end.
std::optional<std::string_view> nextTagText(PlistWalk& walk) {
    std::string_view plist = walk.plist;
    while ((walk.pos = plist.find('<', walk.pos)) != std::string_view::npos) {
        if (plist.substr(walk.pos, 4) == "<!--") {
            auto end = plist.find("-->", walk.pos + 4);
            if (end == std::string_view::npos) return std::nullopt;
            walk.pos = end + 3;
            continue;
        }
        auto close = plist.find('>', walk.pos);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view text = plist.substr(walk.pos + 1, close - walk.pos - 1);
        walk.pos = close + 1;
        return text;
    }
    return std::nullopt;
}

// The tag in `text`; absent for declarations and processing instructions ("<?", "<!").
std::optional<Tag> parseTag(std::string_view text) {
    if (text.empty() || text[0] == '?' || text[0] == '!') return std::nullopt;
    Tag tag;
    tag.closing = text[0] == '/';
    tag.name = text.substr(tag.closing ? 1 : 0);
    tag.empty = !tag.closing && tag.name.size() > 1 && tag.name.back() == '/';
    if (tag.empty) tag.name.remove_suffix(1);
    auto nameEnd = tag.name.find_first_of(" \t\r\n");
    if (nameEnd != std::string_view::npos) tag.name = tag.name.substr(0, nameEnd);
    return tag;
}

bool isContainer(const Tag& tag) { return tag.name == "dict" || tag.name == "array"; }

// A <dict> or <array> opens or closes a level; one that stands as the value of the
// identifier's key ends the wait for a <string>.
void enterOrLeave(PlistWalk& walk, const Tag& tag) {
    if (tag.empty) {
        if (walk.depth == 1 && walk.inPlistDict && walk.wantValue) walk.wantValue = false;
        return;
    }
    if (tag.closing) {
        --walk.depth;
        return;
    }
    if (walk.depth == 0 && tag.name == "dict")
        walk.inPlistDict = true;
    else if (walk.depth == 1 && walk.wantValue)
        walk.wantValue = false;
    ++walk.depth;
}

// A <key> of the outermost dictionary says whether the next value is the identifier; a
// <string> that follows the identifier's key is the answer.
Step readKeyOrString(PlistWalk& walk, const Tag& tag) {
    if (tag.empty) {
        if (tag.name == "string" && walk.wantValue) return {true, std::string()};
        walk.wantValue = false;
        return {};
    }
    auto end = walk.plist.find("</" + std::string(tag.name) + ">", walk.pos);
    if (end == std::string_view::npos) return {true, std::nullopt};
    auto value = unescapeXml(walk.plist.substr(walk.pos, end - walk.pos));
    walk.pos = end;
    if (!value) return {true, std::nullopt};
    if (tag.name == "key") {
        walk.wantValue = *value == "CFBundleIdentifier";
        return {};
    }
    if (walk.wantValue) return {true, std::move(value)};
    return {};
}

}  // namespace

std::optional<std::string> plistBundleIdentifier(std::string_view plist) {
    // Walk the tags, keeping the depth of nested <dict> and <array> elements, and take the
    // <string> that follows <key>CFBundleIdentifier</key> in the outermost dictionary.
    PlistWalk walk{plist};
    // The end of the list, or a comment or tag cut short, ends the walk without an answer.
    while (auto text = nextTagText(walk)) {
        // Declarations and processing instructions say nothing about the values.
        auto tag = parseTag(*text);
        if (!tag) continue;
        // Containers move the depth, which tells the outermost dictionary's entries apart.
        if (isContainer(*tag)) {
            enterOrLeave(walk, *tag);
            continue;
        }
        // Only the outermost dictionary's own entries count; closing tags carry nothing.
        if (tag->closing || walk.depth != 1 || !walk.inPlistDict) continue;
        // Keys and strings carry text: the identifier's key, and then its value.
        if (tag->name == "key" || tag->name == "string") {
            if (auto step = readKeyOrString(walk, *tag); step.stop) return step.answer;
            continue;
        }
        // Some other value (<integer>, <true/>, ...): the key before it was not the identifier's.
        walk.wantValue = false;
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
