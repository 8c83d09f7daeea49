// The web view's navigation decisions: the display-free rules (navigation.h)
// decide, and this carries their verdict out (the load, the browser, the
// file manager).
#include "portable_window.h"

#include "file_manager.h"
#include "base/navigation.h"

#include "common/glib_ptr.h"

namespace kivo {

gboolean PortableWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
    auto* self = static_cast<PortableWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // responses of allowed loads take the default
    auto* navigation =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationAction action;
    switch (webkit_navigation_action_get_navigation_type(navigation)) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: action.type = NavigationType::linkActivated; break;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: action.type = NavigationType::formSubmitted; break;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: action.type = NavigationType::backForward; break;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: action.type = NavigationType::reload; break;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: action.type = NavigationType::formResubmitted; break;
        default: action.type = NavigationType::other; break;
    }
    if (WebKitURIRequest* request = webkit_navigation_action_get_request(navigation))
        if (const char* uri = webkit_uri_request_get_uri(request)) action.url = uri;
    // A new-window action has no target frame.  WebKitGTK does not say whether
    // a navigation action targets the main frame or a sub-frame.
    action.hasTargetFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    action.targetIsMainFrame = action.hasTargetFrame;

    NavigationDecision result = decideNavigation(action, self->index_);
    if (result.openInBrowser) openWithDefaultApp(*result.openInBrowser);
    if (result.reveal) {
        // The file is shown selected in its folder; without a file manager the folder opens.
        ombrel::GUniquePtr<char> folder(g_path_get_dirname(result.reveal->c_str()));
        revealInFileManager(*result.reveal, folder.get(), RevealWait::no);
    }
    if (result.allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace kivo
