// Reaching the desktop's file manager over the session bus, and the default
// applications through GIO.
#include "file_manager.h"

#include "common/glib_ptr.h"

#include <gio/gio.h>

#include <memory>

namespace kivo {

namespace {

// Asks the desktop's file manager to show an item through the D-Bus method ShowItems, and opens
// the fallback folder with its default application when there is no session bus or the call fails.
// A waiting reveal makes both the call and the fallback launch synchronously, so it needs no
// running main loop; the other kind gets its reply, and starts its fallback, from a main loop
// callback.
constexpr const char* fileManagerName = "org.freedesktop.FileManager1";
constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
// A waiting reveal gives the file manager this long; one that does not wait takes D-Bus's default.
constexpr int waitedReplyTimeoutMs = 3000;

ombrel::GUniquePtr<char> uriOf(const std::filesystem::path& path) {
    auto file = ombrel::adoptGRef(g_file_new_for_path(path.c_str()));
    return ombrel::GUniquePtr<char>(g_file_get_uri(file.get()));
}

void openWithDefaultAppNow(const std::string& uri) { g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr); }

}  // namespace

void openWithDefaultApp(const std::string& uri) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void revealInFileManager(const std::filesystem::path& item, const std::filesystem::path& fallback, RevealWait wait) {
    auto uri = uriOf(item);
    // Null-terminated, as the "^as" format expects.
    const char* uris[] = {uri.get(), nullptr};
    auto bus = ombrel::adoptGRef(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (wait == RevealWait::yes) {
        if (bus) {
            ombrel::GUniquePtr<GVariant> reply(
                    g_dbus_connection_call_sync(bus.get(), fileManagerName, fileManagerPath, fileManagerName,
                                                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, waitedReplyTimeoutMs, nullptr, nullptr));
            // A null reply covers a missing file manager, an error and the timeout alike; all go
            // on to the fallback.
            if (reply) return;
        }
        openWithDefaultAppNow(uriOf(fallback).get());
        return;
    }
    if (!bus) {
        openWithDefaultApp(uriOf(fallback).get());
        return;
    }
    g_dbus_connection_call(
            bus.get(), fileManagerName, fileManagerPath, fileManagerName, "ShowItems",
            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the copy of the path made for this call, since the caller's reference
                // may no longer be valid here, and frees it on return.
                std::unique_ptr<std::filesystem::path> fallback(static_cast<std::filesystem::path*>(data));
                ombrel::GUniqueOutPtr<GError> error;
                ombrel::GUniquePtr<GVariant> reply(
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.outPtr()));
                if (!reply)  // no file manager answers: open the folder instead
                    openWithDefaultApp(uriOf(*fallback).get());
            },
            new std::filesystem::path(fallback));
}

}  // namespace kivo
