// The floor of the window app's benchmark: a bare GTK 4 + WebKitGTK 6.0
// program that shows the same benchmark page in one window, served through the
// custom scheme "ombrel", and answers every "portableKivo" message at once in
// the UI process: a "report" is appended to $KIVO_BENCH_RESULTS and answered
// "ok", any other request is answered with its payload (what the echo worker
// does behind the app).  By itself it has no worker, no frame check, no menus
// and no support service: whatever the app takes beyond this is its own cost.
//
// It presents the window before it starts the load, the order of a plain
// WebKitGTK program (and the app's launch order before it moved the load ahead).
//
// Given a worker, it is the floor of the app's design rather than of WebKit:
// it loads the app's web process extension, so that each message carries the
// secret and the frame's report as in the app, and hands every body to the
// worker, started as the app starts it, over pipes watched on the main loop,
// answering with the worker's line.  The app's figures against this run are
// what the app's own code costs beyond the process hop and the frame report.
//
// usage: portable_anchor PAGE_FOLDER [PYTHON WORKER EXTENSIONS_FOLDER]
#include "base/frame_report.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

std::string pageFolder;
const char* resultsPath = nullptr;

// The worker, when there is one.
struct Worker {
    int input = -1;
    int output = -1;
    std::string secret;
    std::string received;  // output not yet ended by a newline
    struct Pending {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };
    std::unordered_map<std::string, Pending> pending;
} worker;

void answer(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& payload) {
    GBytes* answerBytes = g_bytes_new(payload.data(), payload.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, answerBytes);
    g_bytes_unref(answerBytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

gboolean workerOutput(gint fd, GIOCondition, gpointer) {
    char chunk[65536];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        std::fprintf(stderr, "portable_anchor: the worker's output ended\n");
        std::exit(1);
    }
    if (got < 0) return G_SOURCE_CONTINUE;
    worker.received.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = worker.received.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(worker.received.data() + start, end - start);
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto entry = worker.pending.find(std::string(line.substr(0, tab)));
        if (entry == worker.pending.end()) continue;
        answer(entry->second.context, entry->second.reply, std::string(line.substr(tab + 1)));
        webkit_script_message_reply_unref(entry->second.reply);
        g_object_unref(entry->second.context);
        worker.pending.erase(entry);
    }
    worker.received.erase(0, start);
    return G_SOURCE_CONTINUE;
}

void startWorker(const char* python, const char* script) {
    const char* argv[] = {python, "-ISB", "-X", "utf8", "-u", script, nullptr};
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  nullptr, &worker.input, &worker.output, nullptr, &error)) {
        std::fprintf(stderr, "portable_anchor: %s\n", error->message);
        std::exit(1);
    }
    fcntl(worker.output, F_SETFL, fcntl(worker.output, F_GETFL) | O_NONBLOCK);
    g_unix_fd_add(worker.output, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), workerOutput, nullptr);
}

// Hands one body to the worker; false when the message did not come through the extension.
bool toWorker(const std::string& text, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto reported = kivo::readReportedText(text, worker.secret);
    if (!reported) return false;
    std::string line = std::move(reported->body);
    std::size_t tab = line.find('\t');
    worker.pending[line.substr(0, tab)] = {webkit_script_message_reply_ref(reply),
                                           JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    line += '\n';
    for (std::size_t written = 0; written < line.size();) {
        ssize_t put = write(worker.input, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            std::fprintf(stderr, "portable_anchor: the worker's input is closed\n");
            std::exit(1);
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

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
    if (worker.input >= 0) {
        if (!toWorker(body, value, reply)) webkit_script_message_reply_return_error_message(reply, "no frame");
        return TRUE;
    }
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
    answer(context, reply, payload);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    resultsPath = std::getenv("KIVO_BENCH_RESULTS");
    if ((argc != 2 && argc != 5) || !resultsPath) {
        std::fprintf(stderr,
                     "usage: KIVO_BENCH_RESULTS=FILE portable_anchor PAGE_FOLDER [PYTHON WORKER EXTENSIONS_FOLDER]\n");
        return 64;
    }
    pageFolder = argv[1];
    gtk_init();

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "ombrel", serve, nullptr, nullptr);
    if (argc == 5) {
        // The bench needs no secret that is hard to guess, only one of the app's length.
        worker.secret = std::string(72, 'k');
        webkit_web_context_set_web_process_extensions_directory(context, argv[4]);
        webkit_web_context_set_web_process_extensions_initialization_user_data(
                context, g_variant_new_string(worker.secret.c_str()));
        startWorker(argv[2], argv[3]);
    }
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
