// The window itself: what it is made of and how it is put together at launch
// (the web view with its context and message handlers, the window around it at
// its kept size), and how it ends.  Each of its other concerns has a file of
// its own beside this one (see portable_window.h).
#include "portable_window.h"

#include "base/bundle.h"
#include "base/frame_report.h"
#include "base/window_size.h"
#include "kivo_service_glib.h"

#include "common/app_support.h"
#include "common/uuid.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <algorithm>
#include <string_view>

namespace kivo {

namespace {

constexpr const char* frameName = "OmbrelPortable";

std::filesystem::path windowSizeFolder() { return ombrel::applicationSupportFolder() / ombrel::productFolderName; }

}  // namespace

PortableWindow::PortableWindow(GtkApplication* app, std::vector<std::string> arguments)
    : app_(app),
      arguments_(std::move(arguments)),
      resources_(resourcesFolder()),
      service_(makeKivoService(true, qaMode())),
      bridge_(*this, *service_, index_),
      files_(std::make_unique<KivoFiles>(resources_ / "Kivo")),
      secret_(ombrel::Uuid::random().lower() + ombrel::Uuid::random().lower()) {}

bool PortableWindow::qaMode() const { return hasQaModeSwitch(arguments_); }

void PortableWindow::launch() {
    g_application_hold(G_APPLICATION(app_));  // the app lives until the bridge ends it
    try {
        connect();
    } catch (const std::exception&) {
        bridge_.fail();
        return;
    }
    buildWebView();
    buildMenus();
    buildWindow();
    // The load starts before the window is presented, so that the web
    // process starts while the window is mapped and drawn.
    auto request = ombrel::adoptGRef(webkit_uri_request_new(index_.c_str()));
    webkit_web_view_load_request(web_, request.get());
    gtk_window_present(window_);
}

void PortableWindow::buildWebView() {
    auto context = ombrel::adoptGRef(webkit_web_context_new());
    webkit_web_context_set_web_process_extensions_directory(context.get(), (bundleContents() / "PlugIns").c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(context.get(),
                                                                           g_variant_new_string(secret_.c_str()));
    webkit_web_context_register_uri_scheme(context.get(), pageScheme, serveFile, this, nullptr);

    auto content = ombrel::adoptGRef(webkit_user_content_manager_new());
    struct Handler {
        const char* name;
        GCallback callback;
    } handlers[] = {{serviceHandlerName, G_CALLBACK(kivoServiceMessage)},
                    {clipboardHandlerName, G_CALLBACK(copyCodeMessage)},
                    {workerHandlerName, G_CALLBACK(portableKivoMessage)}};
    for (auto& handler : handlers) {
        if (std::string_view(handler.name) == serviceHandlerName) {
            service_->ready = [this] { return !bridge_.closing() && !bridge_.finished(); };
            service_->restart = [this] { terminate(); };
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.name, nullptr);
        std::string signal = std::string("script-message-with-reply-received::") + handler.name;
        g_signal_connect(content.get(), signal.c_str(), handler.callback, this);
    }

    // Nothing of the page's storage outlives the process.
    auto session = ombrel::adoptGRef(webkit_network_session_new_ephemeral());
    web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "network-session",
                                        session.get(), "user-content-manager", content.get(), nullptr));
    g_signal_connect(web_, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(web_, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
}

void PortableWindow::buildWindow() {
    std::optional<Size> visible;
    GdkDisplay* display = gdk_display_get_default();
    if (display) {
        GListModel* monitors = gdk_display_get_monitors(display);
        if (g_list_model_get_n_items(monitors) > 0) {
            auto monitor = ombrel::adoptGRef(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor.get(), &area);
#ifdef GDK_WINDOWING_X11
            if (GDK_IS_X11_MONITOR(monitor.get())) gdk_x11_monitor_get_workarea(monitor.get(), &area);
#endif
            visible = Size{area.width, area.height};
        }
    }
    content_ = contentSize(visible);
    if (!qaMode())
        if (auto saved = loadWindowSize(windowSizeFolder(), frameName)) content_ = *saved;

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, "옴브렐 키보데스크");
    gtk_window_set_hide_on_close(window_, FALSE);
    g_signal_connect(window_, "close-request", G_CALLBACK(closeRequest), this);

    // The content view is the web view: the menu bar sits above it in a box
    // of our own, so that the content size and the minimum both measure the
    // web view, and the window is made that much taller than its content.
    GtkWidget* bar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(menu_.get()));
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(GTK_WIDGET(web_), TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(web_), TRUE);
    gtk_widget_set_size_request(GTK_WIDGET(web_), minimumContentSize.width, minimumContentSize.height);
    gtk_box_append(GTK_BOX(box), bar);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(web_));
    gtk_window_set_child(window_, box);
    int barHeight = 0;
    gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, content_.width, nullptr, &barHeight, nullptr, nullptr);
    chrome_ = {0, barHeight};
    gtk_window_set_default_size(window_, content_.width + chrome_.width, content_.height + chrome_.height);
}

void PortableWindow::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<PortableWindow*>(data)->bridge_.fail();
}

gboolean PortableWindow::closeRequest(GtkWindow*, gpointer data) {
    static_cast<PortableWindow*>(data)->terminate();
    return TRUE;  // the window itself never closes; the app ends or stays
}

void PortableWindow::quitNow() {
    if (window_ && !qaMode()) {
        // The size kept is the content's, the web view's, as it is restored.
        int width = 0, height = 0;
        gtk_window_get_default_size(window_, &width, &height);
        Size content{width - chrome_.width, height - chrome_.height};
        if (content.width > 0 && content.height > 0) saveWindowSize(windowSizeFolder(), frameName, content);
    }
    g_application_quit(G_APPLICATION(app_));
}

}  // namespace kivo
