// A stand-in for the Claude desktop app on a Linux desktop: one window with a web view that shows a
// chat page at "https://claude.ai/code/<chat id>", opened by the app's "claude://" deep link.
//
//   chat_app [--record FILE] [--ready FILE] [--pin ID] [--page stop|reload] [claude://code/continue?session=ID]
//
// --record  every press of the page's "Stop response" button (or the reload entry) appends one line
// --ready   written once the page has loaded, with the chat id shown
// --pin     always show this chat id, whatever the deep link asks for
// --page    "stop" (a prompt field and a stop button) or "reload" (a command menu)
//
// It is a single-instance app: a second start (the launcher) hands its deep link to the running
// instance and ends once that instance has switched to the chat, as the Claude desktop app's
// launcher waits for its running instance to acknowledge the link; it ends with 1 when the
// hand-over failed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct App {
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string shown;  // chat id on screen
    gchar* record = nullptr;
    gchar* ready = nullptr;
    gchar* pin = nullptr;
    gchar* page = nullptr;
    gchar** uris = nullptr;  // the deep links on the command line
    bool loaded = true;      // the page last asked for has finished loading
};

App state;

const char* stopPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Claude</title></head>
<body>
<main aria-label="Chat">
  <p>Working on it…</p>
  <form aria-label="Composer" onsubmit="return false">
    <div role="group" aria-label="Input">
      <textarea aria-label="Prompt" rows="3"></textarea>
    </div>
    <div role="group" aria-label="Controls">
      <button type="button" aria-label="Stop response"
        onclick="window.webkit.messageHandlers.pressed.postMessage('stop')">■</button>
    </div>
  </form>
</main>
</body></html>)html";

const char* reloadPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Claude</title></head>
<body>
<main aria-label="Chat">
  <p>Ready.</p>
  <form aria-label="Composer" onsubmit="return false">
    <div role="group" aria-label="Input">
      <textarea aria-label="Prompt" rows="3"></textarea>
    </div>
    <div role="group" aria-label="Controls">
      <button type="button" aria-label="Show command menu" onclick="openMenu()">/</button>
    </div>
  </form>
  <div id="menu" hidden>
    <input id="filter" type="text" aria-label="Filter commands…" oninput="filterList()">
    <div id="list" role="listbox" aria-label="Commands" hidden></div>
  </div>
</main>
<script>
function openMenu() {
  document.getElementById('menu').hidden = false;
  document.getElementById('filter').focus();
}
function filterList() {
  const list = document.getElementById('list');
  const text = document.getElementById('filter').value;
  list.replaceChildren();
  if (text.length > 0 && '/reload-plugins'.includes(text)) {
    const entry = document.createElement('div');
    entry.setAttribute('role', 'option');
    entry.setAttribute('aria-label', '/reload-plugins');
    entry.textContent = '/reload-plugins';
    entry.onclick = () => window.webkit.messageHandlers.pressed.postMessage('reload');
    list.appendChild(entry);
  }
  list.hidden = list.children.length == 0;
}
</script>
</body></html>)html";

void appendLine(const char* path, const std::string& line) {
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

void onPressed(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    appendLine(state.record, std::string(text) + " " + state.shown);
    g_free(text);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    state.loaded = true;
    if (!state.ready) return;
    // Written to a temporary name first, so a reader never sees half a line.
    std::string tmp = std::string(state.ready) + ".tmp";
    appendLine(tmp.c_str(), state.shown);
    std::rename(tmp.c_str(), state.ready);
}

// "claude://code/continue?session=ID" gives ID; anything else gives the empty text.
std::string chatOf(const char* uri) {
    std::string text = uri ? uri : "";
    const std::string prefix = "claude://code/continue?session=";
    if (text.rfind(prefix, 0) != 0) return {};
    return text.substr(prefix.size());
}

void show(const std::string& requested) {
    std::string id = state.pin ? state.pin : requested;
    if (!state.view) return;
    if (id != state.shown && !id.empty()) {
        state.shown = id;
        state.loaded = false;
        const bool reload = state.page && std::string(state.page) == "reload";
        std::string base = "https://claude.ai/code/" + id;
        webkit_web_view_load_html(state.view, reload ? reloadPage : stopPage, base.c_str());
    }
    gtk_window_present(GTK_WINDOW(state.window));
}

void build() {
    if (state.window) return;
    state.window = gtk_application_window_new(state.app);
    gtk_window_set_title(GTK_WINDOW(state.window), "Claude");
    gtk_window_set_default_size(GTK_WINDOW(state.window), 900, 700);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::pressed", G_CALLBACK(onPressed), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "pressed");
    state.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    g_signal_connect(state.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
    gtk_widget_show_all(state.window);
}

// The chat a list of deep links asks for: the last one that names a chat.
std::string chatOfAll(gchar** uris) {
    std::string id;
    for (gchar** uri = uris; uri && *uri; ++uri)
        if (std::string found = chatOf(*uri); !found.empty()) id = found;
    return id;
}

void onActivate(GApplication*, gpointer) {
    build();
    show(chatOfAll(state.uris));
}

// A deep link from a launcher: answered once the chat is on screen, so that the launcher ends
// only after the switch.
void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer) {
    build();
    std::string id;
    for (gint i = 0; i < count; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (std::string found = chatOf(uri); !found.empty()) id = found;
        g_free(uri);
    }
    show(id);
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    guint tick = g_timeout_add(
            50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!state.loaded && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

// In a second start: hand the links to the running instance and wait for its answer.
gint onLocalOptions(GApplication* app, GVariantDict*, gpointer) {
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        g_clear_error(&error);
        return 1;
    }
    if (!g_application_get_is_remote(app)) return -1;  // the first instance goes on
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
    for (gchar** uri = state.uris; uri && *uri; ++uri) g_variant_builder_add(&uris, "s", *uri);
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE_VARDICT);
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    GVariant* reply = g_dbus_connection_call_sync(
            bus, g_application_get_application_id(app), "/studio/ombrel/test/ChatApp", "org.gtk.Application", "Open",
            g_variant_new("(assa{sv})", &uris, "", &platform), nullptr, G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return 1;
    }
    g_variant_unref(reply);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    state.app = gtk_application_new("studio.ombrel.test.ChatApp", G_APPLICATION_HANDLES_OPEN);
    GOptionEntry options[] = {
            {"record", 0, 0, G_OPTION_ARG_FILENAME, &state.record, "press record file", "FILE"},
            {"ready", 0, 0, G_OPTION_ARG_FILENAME, &state.ready, "written once the page has loaded", "FILE"},
            {"pin", 0, 0, G_OPTION_ARG_STRING, &state.pin, "chat id always shown", "ID"},
            {"page", 0, 0, G_OPTION_ARG_STRING, &state.page, "stop or reload", "KIND"},
            {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_STRING_ARRAY, &state.uris, "deep links", "URI"},
            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_application_add_main_option_entries(G_APPLICATION(state.app), options);
    g_signal_connect(state.app, "handle-local-options", G_CALLBACK(onLocalOptions), nullptr);
    g_signal_connect(state.app, "activate", G_CALLBACK(onActivate), nullptr);
    g_signal_connect(state.app, "open", G_CALLBACK(onOpen), nullptr);
    int status = g_application_run(G_APPLICATION(state.app), argc, argv);
    g_object_unref(state.app);
    return status;
}
