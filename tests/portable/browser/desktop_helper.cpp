// Stand-ins and probes for the desktop around the app in browser tests.
//
//   desktop_helper file-manager LOG   owns org.freedesktop.FileManager1 on the
//                                     session bus and appends each ShowItems
//                                     URI to LOG (one per line)
//   desktop_helper clipboard          prints the display clipboard's text
//   desktop_helper activate ID ACTION activates an action of a running
//                                     GApplication, as its menu item would
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Both methods take an array of strings and a string, which is what methodCall unpacks. GDBus
// checks calls against this description before they reach the handler, so the two have to change
// together.
const char* introspection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface>
</node>)";

// Set before the main loop starts. The object is registered without user data, so methodCall finds
// the path here.
std::string logPath;

void methodCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer) {
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    // The iterator is a new object and is freed below, while startup, like each uri, points into
    // parameters and must not be freed.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    if (FILE* log = std::fopen(logPath.c_str(), "a")) {
        const char* uri;
        while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(log, "%s %s\n", method, uri);
        std::fclose(log);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

int fileManager(const char* log) {
    logPath = log;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // Static because the lambda below captures nothing, as a C callback requires, and can still
    // name a static local.
    static const GDBusInterfaceVTable vtable{methodCall, nullptr, nullptr, {}};
    // The object is registered once the bus is connected, before the name is acquired, so whoever
    // waits for "ready" finds it answering. Losing the name, or never getting it, ends the process
    // with status 2; nothing quits the loop.
    g_bus_own_name(
            G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection* connection, const char*, gpointer data) {
                g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                  static_cast<GDBusNodeInfo*>(data)->interfaces[0], &vtable, nullptr,
                                                  nullptr, nullptr);
            },
            +[](GDBusConnection*, const char*, gpointer) {
                std::printf("ready\n");
                // Output to a pipe is buffered, and without the flush the waiting side would not
                // see the line while the loop runs.
                std::fflush(stdout);
            },
            +[](GDBusConnection*, const char*, gpointer) { std::exit(2); }, info, nullptr);
    g_main_loop_run(loop);
    return 0;
}

int clipboard() {
    gtk_init();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 2;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The read finishes inside the main loop, and the callback quits that loop with or without
    // text; otherwise the process would hang. The status is 0 in both cases, and a missing text
    // shows only on stderr.
    gdk_clipboard_read_text_async(
            gdk_display_get_clipboard(display), nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, &error);
                if (text)
                    std::fputs(text, stdout);
                else
                    std::fprintf(stderr, "no text: %s\n", error ? error->message : "?");
                g_free(text);
                g_clear_error(&error);
                g_main_loop_quit(static_cast<GMainLoop*>(data));
            },
            loop);
    g_main_loop_run(loop);
    return 0;
}

// Returns 0 on a reply, 1 when the call fails or takes over 5 seconds, and 2 without a session
// bus.
int activate(const char* id, const char* action) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 2;
    std::string path = "/" + std::string(id);
    // The object path comes from the application ID: org.example.App gives /org/example/App.
    for (auto& c : path)
        if (c == '.') c = '/';
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
            bus, id, path.c_str(), "org.gtk.Actions", "Activate",
            g_variant_new("(s@av@a{sv})", action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "activate: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    g_variant_unref(reply);
    return 0;
}

}  // namespace

// argc includes the program name, so "activate ID ACTION" needs 4. A known word with the wrong
// number of values also ends at the usage text.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "file-manager") == 0) return fileManager(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0) return clipboard();
    if (argc == 4 && std::strcmp(argv[1], "activate") == 0) return activate(argv[2], argv[3]);
    std::fprintf(stderr, "usage: desktop_helper file-manager LOG | clipboard | activate ID ACTION\n");
    return 64;
}
