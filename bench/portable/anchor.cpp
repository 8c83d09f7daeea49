// The floor of the window app's benchmark: a bare GTK 4 + WebKitGTK 6.0
// program that shows the same benchmark page in one window, served through the
// custom scheme "ombrel", and answers every "portableKivo" message at once in
// the UI process: a "report" is appended to $KIVO_BENCH_RESULTS and answered
// "ok", any other request is answered with its payload (what the echo worker
// does behind the app).  No worker, no frame check, no menus, no support
// service: whatever the app takes beyond this is its own cost.
//
// It presents the window before it starts the load, the order of a plain
// WebKitGTK program (and the app's launch order before it moved the load ahead).
//
// usage: portable_anchor PAGE_FOLDER
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string pageFolder;
const char* resultsPath = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    char* contents = nullptr;
    gsize length = 0;
    if (path.find("..") != std::string::npos ||
        !g_file_get_contents((pageFolder + path).c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(g_quark_from_static_string("anchor"), 1, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* type =
            g_str_has_suffix(path.c_str(), ".js") ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8";
    GBytes* bytes = g_bytes_new_take(contents, length);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string body(data ? data : "", size);
    g_bytes_unref(bytes);
    // id TAB action TAB payload
    std::size_t first = body.find('\t');
    std::size_t second = first == std::string::npos ? first : body.find('\t', first + 1);
    std::string action = second == std::string::npos ? "" : body.substr(first + 1, second - first - 1);
    std::string payload = second == std::string::npos ? "" : body.substr(second + 1);
    JSCContext* context = jsc_value_get_context(value);
    if (action == "report") {
        if (FILE* out = std::fopen(resultsPath, "a")) {
            std::fprintf(out, "%s\n", payload.c_str());
            std::fclose(out);
        }
        payload = "ok";
    }
    GBytes* answerBytes = g_bytes_new(payload.data(), payload.size());
    JSCValue* answer = jsc_value_new_string_from_bytes(context, answerBytes);
    g_bytes_unref(answerBytes);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    resultsPath = std::getenv("KIVO_BENCH_RESULTS");
    if (argc != 2 || !resultsPath) {
        std::fprintf(stderr, "usage: KIVO_BENCH_RESULTS=FILE portable_anchor PAGE_FOLDER\n");
        return 64;
    }
    pageFolder = argv[1];
    gtk_init();

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "ombrel", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "portableKivo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::portableKivo", G_CALLBACK(message), nullptr);
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                             "user-content-manager", content, nullptr));
    g_object_unref(session);
    g_object_unref(content);
    g_object_unref(context);

    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(window, 1320, 820);
    gtk_window_set_child(window, GTK_WIDGET(web));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect_swapped(window, "close-request", G_CALLBACK(g_main_loop_quit), loop);

    gtk_window_present(window);
    webkit_web_view_load_uri(web, "ombrel://atelier/index.html");
    g_main_loop_run(loop);
    return 0;
}
