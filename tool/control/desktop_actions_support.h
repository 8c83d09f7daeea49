// Reading attributes the way both desktop actions do: a failed read, a missing attribute and
// a value of another type all read as nothing.
#pragma once

#include "platform/ax.h"
#include "platform/url.h"

#include <optional>
#include <string>
#include <vector>

namespace corvel::desktop_support {

// The value when the read succeeds.
inline std::optional<ax::Value> attribute(ax::Ax& ax, const ax::Element& element, const std::string& name) {
    ax::Copied copied = ax.copyAttributeValue(element, name);
    if (!copied.ok()) return std::nullopt;
    return std::move(copied.value);
}

// The value when it is text, else the empty text.
inline std::string text(ax::Ax& ax, const ax::Element& element, const std::string& name) {
    auto value = attribute(ax, element, name);
    if (auto s = value ? std::get_if<std::string>(&*value) : nullptr) return *s;
    return {};
}

// The value when it is an element.
inline ax::Element element(ax::Ax& ax, const ax::Element& of, const std::string& name) {
    auto value = attribute(ax, of, name);
    if (auto e = value ? std::get_if<ax::Element>(&*value) : nullptr) return *e;
    return nullptr;
}

// The value when it is a list of elements, else no elements. A list with a hole in it is not
// a list of elements.
inline std::vector<ax::Element> elements(ax::Ax& ax, const ax::Element& of, const std::string& name) {
    auto value = attribute(ax, of, name);
    auto list = value ? std::get_if<std::vector<ax::Element>>(&*value) : nullptr;
    if (!list) return {};
    for (const auto& element : *list)
        if (!element) return {};
    return std::move(*list);
}

// "AXURL" as a URL: the value when it is one (taken as the app reports it), parsed when it is text.
inline std::optional<ParsedUrl> url(ax::Ax& ax, const ax::Element& element) {
    auto value = attribute(ax, element, "AXURL");
    if (!value) return std::nullopt;
    if (auto u = std::get_if<ax::Url>(&*value)) return splitReportedUrl(u->text);
    if (auto s = std::get_if<std::string>(&*value)) return parseUrl(*s);
    return std::nullopt;
}

}  // namespace corvel::desktop_support
