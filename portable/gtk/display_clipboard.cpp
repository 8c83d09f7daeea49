// Writes to the display's clipboard through GDK.
#include "display_clipboard.h"

#include <gtk/gtk.h>

namespace kivo {

bool DisplayClipboard::writeText(const std::string& text)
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

}  // namespace kivo
