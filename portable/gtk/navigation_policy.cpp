// The web view's navigation decisions: the display-free rules (navigation.h)
// decide, and this carries their verdict out (the load, the browser, the
// file manager).
#include "portable_window.h"

#include "file_manager.h"
#include "navigation.h"

#include "glib_ptr.h"

namespace kivo {

gboolean PortableWindow::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;  // responses of allowed loads take the default
    auto* navigation = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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
        if (const char* uri = webkit_uri_request_get_uri(request))
            action.url = uri;
    // A new-window action has no target frame.  WebKitGTK does not say whether
    // a navigation action targets the main frame or a sub-frame.
    action.hasTargetFrame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    action.targetIsMainFrame = action.hasTargetFrame;

    NavigationDecision result = decideNavigation(action, self->index_);
    if (result.openInBrowser)
        openWithDefaultApp(*result.openInBrowser);
    if (result.reveal) {
        auto file = ombrel::adoptGRef(g_file_new_for_path(result.reveal->c_str()));
        ombrel::GUniquePtr<char> uri(g_file_get_uri(file.get()));
        const char* uris[] = {uri.get(), nullptr};
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        auto* folder = new std::string(ombrel::GUniquePtr<char>(g_path_get_dirname(result.reveal->c_str())).get());
        if (!bus) {
            openFolder(*folder);
            delete folder;
        } else {
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                +[](GObject* source, GAsyncResult* res, gpointer user) {
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                    auto* path = static_cast<std::string*>(user);
                    if (reply) {
                        g_variant_unref(reply);
                        delete path;
                    } else {
                        // No file manager answers: open the folder instead.
                        g_clear_error(&error);
                        openFolder(*path);
                        delete path;
                    }
                },
                folder);
            g_object_unref(bus);
        }
    }
    if (result.allow)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace kivo
