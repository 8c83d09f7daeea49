#include "portable_window.h"

#include "bundle.h"
#include "code_clipboard.h"
#include "navigation.h"
#include "page_text.h"
#include "window_size.h"

#include "app_support.h"
#include "uuid.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <glib-unix.h>

#include <algorithm>
#include <cstring>

namespace kivo {

namespace {

constexpr const char* frameName = "OmbrelPortable";

std::filesystem::path windowSizeFolder()
{
    return ombrel::applicationSupportFolder() / ombrel::productFolderName;
}

// The page's reply for one script message; answers at most once.
PageReply replyTo(WebKitScriptMessageReply* reply, JSCValue* value)
{
    // The reply and the context its answer is made in, held together.
    struct Held {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        ~Held()
        {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        }
    };
    auto held = std::shared_ptr<Held>(new Held{webkit_script_message_reply_ref(reply),
                                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    return [held](std::optional<nlohmann::json> result, std::optional<std::string> error) {
        if (error) {
            webkit_script_message_reply_return_error_message(held->reply, error->c_str());
            return;
        }
        JSCValue* answer;
        if (result && result->is_string()) {
            // The web view copies the text into a string of its own here.
            const auto& text = result->get_ref<const std::string&>();
            GBytes* bytes = g_bytes_new_static(text.data(), text.size());
            answer = jsc_value_new_string_from_bytes(held->context, bytes);
            g_bytes_unref(bytes);
        } else if (result && result->is_boolean()) {
            answer = jsc_value_new_boolean(held->context, result->get<bool>());
        } else if (result) {
            std::string json = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            answer = jsc_value_new_from_json(held->context, json.c_str());
        } else {
            answer = jsc_value_new_undefined(held->context);
        }
        webkit_script_message_reply_return_value(held->reply, answer);
        g_object_unref(answer);
    };
}

// A page string, whole: through its JSON text, so that a lone surrogate
// becomes U+FFFD instead of ending the text there (page_text.h).
std::optional<std::string> stringOf(JSCValue* value)
{
    if (!value || !jsc_value_is_string(value))
        return std::nullopt;
    ombrel::GUniquePtr<char> json(jsc_value_to_json(value, 0));
    if (!json)
        return std::nullopt;
    return jsonStringText(json.get());
}

// Opens a URI with the user's default application for it, without waiting.
void openWithDefaultApp(const std::string& uri)
{
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void openFolder(const std::string& path)
{
    auto folder = ombrel::adoptGRef(g_file_new_for_path(path.c_str()));
    ombrel::GUniquePtr<char> uri(g_file_get_uri(folder.get()));
    openWithDefaultApp(uri.get());
}

class DisplayClipboard final : public Pasteboard {
public:
    bool writeText(const std::string& text) override
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return false;
        GdkClipboard* clipboard = gdk_display_get_clipboard(display);
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        GdkContentProvider* provider = gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", bytes);
        g_bytes_unref(bytes);
        // Plain text under the usual names as well, so every reader finds it.
        GValue value = G_VALUE_INIT;
        g_value_init(&value, G_TYPE_STRING);
        g_value_set_string(&value, text.c_str());
        GdkContentProvider* string = gdk_content_provider_new_for_value(&value);
        g_value_unset(&value);
        GdkContentProvider* both[] = {provider, string};
        GdkContentProvider* union_ = gdk_content_provider_new_union(both, 2);
        bool ok = gdk_clipboard_set_content(clipboard, union_);
        g_object_unref(union_);
        return ok;
    }
    std::optional<std::string> readText() override { return std::nullopt; }
};

}  // namespace

PortableWindow::PortableWindow(GtkApplication* app, std::vector<std::string> arguments)
    : app_(app),
      arguments_(std::move(arguments)),
      resources_(resourcesFolder()),
      service_(makeKivoService(true)),
      bridge_(*this, *service_, index_),
      files_(std::make_unique<KivoFiles>(resources_ / "Kivo")),
      secret_(ombrel::Uuid::random().lower() + ombrel::Uuid::random().lower())
{
}

bool PortableWindow::qaMode() const
{
    return std::find(arguments_.begin(), arguments_.end(), qaModeSwitch) != arguments_.end();
}

void PortableWindow::connect()
{
    worker_.launch(resources_ / "runtime/bin/python3.13",
                   {"-ISB", "-X", "utf8", "-u", (resources_ / "kivo.py").string()}, ombrel::homeFolder());
    watchWorker();
}

void PortableWindow::watchWorker()
{
    outputWatch_ = g_unix_fd_add(worker_.outputFd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), workerOutput, this);
}

gboolean PortableWindow::workerOutput(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    auto state = self->worker_.read([self](std::string& line) { self->bridge_.receive(line); });
    if (state == WorkerProcess::Output::waiting || state == WorkerProcess::Output::more)
        return G_SOURCE_CONTINUE;  // with more waiting, the watch fires again at once
    // The output ended, or a line without end: the worker cannot be talked to.
    self->outputWatch_ = 0;
    self->bridge_.fail();
    return G_SOURCE_REMOVE;
}

// Many page requests can arrive in one turn of the main loop.  The first line
// of a turn goes to the worker at once, so that a lone request waits for
// nothing; the lines after it are queued and go out together in one write at
// the end of the turn, which wakes the worker once for all of them.
void PortableWindow::writeLine(std::string line)
{
    if (flushSource_ == 0 && inputWatch_ == 0) {
        if (!worker_.write(line))
            return postFailure();
        flushSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, flushWorker, this, nullptr);
        return;
    }
    if (!worker_.queue(line))
        return postFailure();
}

gboolean PortableWindow::flushWorker(gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    self->flushSource_ = 0;
    if (!self->worker_.flush()) {
        self->postFailure();
    } else if (self->worker_.writesWaiting()) {
        // The pipe is full: the rest goes when the worker has read some.
        self->inputWatch_ =
            g_unix_fd_add(self->worker_.inputFd(), GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), workerInput, self);
    }
    return G_SOURCE_REMOVE;
}

gboolean PortableWindow::workerInput(gint, GIOCondition, gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    bool ok = self->worker_.flush();
    if (ok && self->worker_.writesWaiting())
        return G_SOURCE_CONTINUE;
    self->inputWatch_ = 0;
    if (!ok)
        self->postFailure();
    return G_SOURCE_REMOVE;
}

// A failed write runs the failure path from the main loop, not from inside
// the caller that wrote (a page request still being handled).
void PortableWindow::postFailure()
{
    if (failurePosted_)
        return;
    failurePosted_ = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            static_cast<PortableWindow*>(data)->bridge_.fail();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void PortableWindow::launch()
{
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
    WebKitURIRequest* request = webkit_uri_request_new(index_.c_str());
    webkit_web_view_load_request(web_, request);
    g_object_unref(request);
    gtk_window_present(window_);
}

void PortableWindow::buildWebView()
{
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_web_process_extensions_directory(context, (bundleContents() / "PlugIns").c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(context,
                                                                          g_variant_new_string(secret_.c_str()));
    webkit_web_context_register_uri_scheme(context, pageScheme, serveFile, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    struct Handler {
        const char* name;
        GCallback callback;
    } handlers[] = {{"kivoService", G_CALLBACK(kivoServiceMessage)},
                    {"copyCode", G_CALLBACK(copyCodeMessage)},
                    {"portableKivo", G_CALLBACK(portableKivoMessage)}};
    for (auto& handler : handlers) {
        if (std::strcmp(handler.name, "kivoService") == 0) {
            service_->ready = [this] { return !bridge_.closing() && !bridge_.finished(); };
            service_->restart = [this] { terminate(); };
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.name, nullptr);
        std::string signal = std::string("script-message-with-reply-received::") + handler.name;
        g_signal_connect(content, signal.c_str(), handler.callback, this);
    }

    // Nothing of the page's storage outlives the process.
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                        "user-content-manager", content, nullptr));
    g_object_unref(session);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(web_, "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(web_, "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
}

void PortableWindow::buildWindow()
{
    std::optional<Size> visible;
    GdkDisplay* display = gdk_display_get_default();
    if (display) {
        GListModel* monitors = gdk_display_get_monitors(display);
        if (g_list_model_get_n_items(monitors) > 0) {
            auto monitor = ombrel::adoptGRef(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor.get(), &area);
#ifdef GDK_WINDOWING_X11
            if (GDK_IS_X11_MONITOR(monitor.get()))
                gdk_x11_monitor_get_workarea(monitor.get(), &area);
#endif
            visible = Size{area.width, area.height};
        }
    }
    content_ = contentSize(visible);
    if (!qaMode())
        if (auto saved = loadWindowSize(windowSizeFolder(), frameName))
            content_ = *saved;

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

void PortableWindow::buildMenus()
{
    struct Action {
        const char* name;
        void (*run)(PortableWindow*);
    };
    static const Action actions[] = {
        {"hide", [](PortableWindow* w) { gtk_window_minimize(w->window_); }},
        {"quit", [](PortableWindow* w) { w->terminate(); }},
        {"undo", [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_UNDO); }},
        {"redo", [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_REDO); }},
        {"cut", [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_CUT); }},
        {"copy", [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_COPY); }},
        {"paste", [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_PASTE); }},
        {"select-all",
         [](PortableWindow* w) { webkit_web_view_execute_editing_command(w->web_, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
        {"minimize", [](PortableWindow* w) { gtk_window_minimize(w->window_); }},
        {"close", [](PortableWindow* w) { w->terminate(); }},
    };
    using Bound = std::pair<PortableWindow*, void (*)(PortableWindow*)>;
    for (const auto& action : actions) {
        GSimpleAction* simple = g_simple_action_new(action.name, nullptr);
        GCallback activate = G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            auto* bound = static_cast<Bound*>(data);
            bound->second(bound->first);
        });
        g_signal_connect_data(simple, "activate", activate, new Bound(this, action.run),
                              [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); }, GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(simple));
        g_object_unref(simple);
    }

    struct Item {
        const char* title;
        const char* action;
        const char* accel;
    };
    struct Menu {
        const char* title;
        std::vector<Item> items;
    };
    const Menu menus[] = {
        {"옴브렐 키보데스크", {{"가리기", "app.hide", "<Control>h"}, {"옴브렐 키보데스크 종료", "app.quit", "<Control>q"}}},
        {"편집",
         {{"실행 취소", "app.undo", "<Control>z"},
          {"다시 실행", "app.redo", "<Control><Shift>z"},
          {"잘라내기", "app.cut", "<Control>x"},
          {"복사", "app.copy", "<Control>c"},
          {"붙여넣기", "app.paste", "<Control>v"},
          {"모두 선택", "app.select-all", "<Control>a"}}},
        {"윈도우", {{"최소화", "app.minimize", "<Control>m"}, {"닫기", "app.close", "<Control>w"}}},
    };
    auto bar = ombrel::adoptGRef(g_menu_new());
    for (const auto& menu : menus) {
        GMenu* submenu = g_menu_new();
        for (const auto& item : menu.items) {
            g_menu_append(submenu, item.title, item.action);
            const char* accels[] = {item.accel, nullptr};
            gtk_application_set_accels_for_action(app_, item.action, accels);
        }
        g_menu_append_submenu(bar.get(), menu.title, G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    menu_ = std::move(bar);  // shown by the window's own bar (buildWindow)
}

void PortableWindow::serveFile(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    auto result = self->files_->serve(webkit_uri_scheme_request_get_uri(request));
    if (auto* error = std::get_if<FileError>(&result)) {
        ombrel::GUniquePtr<GError> failure(
            g_error_new_literal(g_quark_from_static_string("NSURLErrorDomain"), static_cast<int>(*error),
                                *error == FileError::badURL ? "bad URL" : "file does not exist"));
        webkit_uri_scheme_request_finish_error(request, failure.get());
        return;
    }
    auto& file = std::get<ServedFile>(result);
    auto* keep = new std::shared_ptr<const std::string>(file.data);
    GBytes* bytes = g_bytes_new_with_free_func(
        file.data->data(), file.data->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.data->size()));
    g_object_unref(stream);
    std::string type = file.utf8 ? file.mime + "; charset=utf-8" : file.mime;
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

PortableWindow::Message PortableWindow::unwrap(JSCValue* value) const
{
    Message message;
    message.body = value;
    if (jsc_value_is_string(value)) {
        // A text body: the secret, the frame report and the body in a row.
        auto text = stringOf(value);
        MessageFrame frame;
        std::size_t report = 0;
        if (text && text->starts_with(secret_))
            report = readFrameReport(std::string_view(*text).substr(secret_.size()), frame);
        if (report == 0)
            return message;  // not from the extension: the frame is unknown
        message.frame = frame;
        message.text = text->substr(secret_.size() + report);
        message.body = nullptr;
        return message;
    }
    if (!jsc_value_is_object(value) || jsc_value_is_array(value))
        return message;
    auto secret = ombrel::adoptGRef(jsc_value_object_get_property(value, "k"));
    auto secretText = stringOf(secret.get());
    auto report = ombrel::adoptGRef(jsc_value_object_get_property(value, "f"));
    auto reportText = stringOf(report.get());
    MessageFrame frame;
    if (!secretText || *secretText != secret_ || !reportText || readFrameReport(*reportText, frame) != reportText->size())
        return message;
    message.frame = frame;
    message.body = jsc_value_object_get_property(value, "body");
    // The body stays owned by the message for as long as the handler runs.
    g_object_set_data_full(G_OBJECT(value), "kivo-body", message.body, g_object_unref);
    return message;
}

std::optional<std::string> PortableWindow::Message::bodyText() const
{
    if (text)
        return text;
    return body ? stringOf(body) : std::nullopt;
}

gboolean PortableWindow::portableKivoMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                             gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    Message message = self->unwrap(value);
    self->bridge_.request(message.frame, message.bodyText(), replyTo(reply, value));
    return TRUE;
}

gboolean PortableWindow::copyCodeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                         gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    Message message = self->unwrap(value);
    DisplayClipboard general;
    auto answer = replyTo(reply, value);
    if (auto error = copyCode(message.frame, message.bodyText(), self->qaMode(), general))
        answer(std::nullopt, *error);
    else
        answer(nlohmann::json(true), std::nullopt);
    return TRUE;
}

gboolean PortableWindow::kivoServiceMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                            gpointer data)
{
    auto* self = static_cast<PortableWindow*>(data);
    Message message = self->unwrap(value);
    nlohmann::json body;
    if (message.text) {
        body = *message.text;
    } else if (message.body && !jsc_value_is_undefined(message.body)) {
        ombrel::GUniquePtr<char> json(jsc_value_to_json(message.body, 0));
        if (json)
            body = nlohmann::json::parse(withoutLoneSurrogates(json.get()), nullptr, false);
        if (body.is_discarded())
            body = nullptr;
    }
    self->service_->receive(message.frame, body, replyTo(reply, value));
    return TRUE;
}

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

void PortableWindow::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    static_cast<PortableWindow*>(data)->bridge_.fail();
}

gboolean PortableWindow::closeRequest(GtkWindow*, gpointer data)
{
    static_cast<PortableWindow*>(data)->terminate();
    return TRUE;  // the window itself never closes; the app ends or stays
}

void PortableWindow::chooseFolder(const std::string& id, const std::string& action, const std::string& prompt)
{
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                                prompt.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    struct Pending {
        PortableWindow* self;
        std::string id, action;
    };
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer user) {
            auto* pending = static_cast<Pending*>(user);
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
                auto file = ombrel::adoptGRef(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                if (file) {
                    ombrel::GUniquePtr<char> chosen(g_file_get_path(file.get()));
                    if (chosen)
                        path = chosen.get();
                }
            }
            pending->self->bridge_.folderChosen(pending->id, pending->action, path);
            g_object_unref(dialog);
        }),
        new Pending{this, id, action}, [](gpointer user, GClosure*) { delete static_cast<Pending*>(user); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void PortableWindow::showQuitRefused()
{
    GtkWidget* dialog = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", "키보에서 진행 중인 작업이 있어요.");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog), "%s",
        "작업을 마치거나 중단한 뒤 종료해 주세요. 설치나 로그인 중이라면 완료될 때까지 기다려 주세요.");
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

void PortableWindow::showFailure(std::function<void()> dismissed)
{
    GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               "작업실을 열 수 없어요.");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             "포터블 ZIP 전체를 새 폴더에 풀고 앱을 다시 열어 주세요.");
    gtk_window_set_application(GTK_WINDOW(dialog), app_);
    auto* callback = new std::function<void()>(std::move(dismissed));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int, gpointer user) {
            auto* run = static_cast<std::function<void()>*>(user);
            auto copy = *run;
            gtk_window_destroy(GTK_WINDOW(d));
            copy();
        }),
        callback, [](gpointer user, GClosure*) { delete static_cast<std::function<void()>*>(user); },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
}

void PortableWindow::closeWorkerInput()
{
    for (guint* source : {&inputWatch_, &flushSource_}) {
        if (*source != 0)
            g_source_remove(*source);
        *source = 0;
    }
    worker_.closeInput();
}

void PortableWindow::quitNow()
{
    if (window_ && !qaMode()) {
        // The size kept is the content's, the web view's, as it is restored.
        int width = 0, height = 0;
        gtk_window_get_default_size(window_, &width, &height);
        Size content{width - chrome_.width, height - chrome_.height};
        if (content.width > 0 && content.height > 0)
            saveWindowSize(windowSizeFolder(), frameName, content);
    }
    g_application_quit(G_APPLICATION(app_));
}

}  // namespace kivo
