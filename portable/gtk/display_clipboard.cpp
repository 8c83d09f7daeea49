// Writes to the display's clipboard through GDK.
#include "display_clipboard.h"

#include "common/glib_ptr.h"

#include <gtk/gtk.h>

namespace kivo {

bool DisplayClipboard::writeText(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GdkClipboard* clipboard = gdk_display_get_clipboard(display);
    ombrel::GUniquePtr<GBytes> bytes(g_bytes_new(text.data(), text.size()));
    auto provider = ombrel::adoptGRef(gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", bytes.get()));
    // Plain text under the usual names as well, so every reader finds it.
    auto string = ombrel::adoptGRef(gdk_content_provider_new_typed(G_TYPE_STRING, text.c_str()));
    GdkContentProvider* both[] = {provider.release(), string.release()};  // the union takes both references
    auto union_ = ombrel::adoptGRef(gdk_content_provider_new_union(both, 2));
    return gdk_clipboard_set_content(clipboard, union_.get());
}

}  // namespace kivo
