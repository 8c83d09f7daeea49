/*
 * Decides whether a navigation may go ahead in the web view, and whether a clicked link goes to
 * the browser or names a path to reveal. A clicked link sets at most one of those two and is
 * itself never allowed, since `allow` needs the type `other`.
 */
#include "base/navigation.h"

#include "base/page_address.h"
#include "base/url.h"

#include <algorithm>
#include <cctype>

namespace kivo {

NavigationDecision decideNavigation(const NavigationAction& action, const std::string& index) {
    NavigationDecision decision;
    if (action.type == NavigationType::linkActivated && action.url) {
        if (auto parts = parseUrl(*action.url)) {
            std::string scheme = parts->scheme;
            std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (scheme == "http" || scheme == "https") {
                decision.openInBrowser = *action.url;
            } else if (parts->scheme == pageScheme && parts->host == pageHost &&
                       percentDecode(parts->path) == "/reveal") {
                if (parts->query) {
                    auto item = queryItem(*parts->query, "path");
                    // The item may be missing or have no value; either way, or with a relative
                    // path, `reveal` stays unset.
                    if (item && *item && (*item)->starts_with('/')) decision.reveal = **item;
                }
            }
        }
    }
    // The address is compared as written, so even the index with a fragment added is refused.
    decision.allow = action.url && *action.url == index && action.hasTargetFrame && action.targetIsMainFrame &&
                     action.type == NavigationType::other;
    return decision;
}

}  // namespace kivo
