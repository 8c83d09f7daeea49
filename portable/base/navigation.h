// What the web view may load, and what a clicked link does instead.
#pragma once

#include <optional>
#include <string>

namespace kivo {

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
    NavigationType type = NavigationType::other;
    std::optional<std::string> url;
    bool hasTargetFrame = false;
    bool targetIsMainFrame = false;
};

struct NavigationDecision {
    bool allow = false;
    std::optional<std::string> openInBrowser;  // an http(s) link for the default browser
    std::optional<std::string> reveal;         // an absolute path to show in the file manager
};

// Only the index page's own load (type other, main frame) is allowed; a link
// to http(s) opens in the browser, "ombrel://atelier/reveal?path=/..." reveals
// that file; every other navigation is cancelled and does nothing.
NavigationDecision decideNavigation(const NavigationAction& action, const std::string& index);

}  // namespace kivo
