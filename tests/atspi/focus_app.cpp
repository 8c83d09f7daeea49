// Another app on the test desktop that holds the keyboard focus: one window titled "Notes"
// with a text field that has the focus.
//
//   focus_app --text FILE --active FILE
//
// --text    rewritten with the field's whole text at every change (a key that lands here)
// --active  one line per change of the window's focus: "active" or "inactive"
// --keep-focus  takes the focus back at once whenever it loses it, past any window manager
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

gchar* textFile = nullptr;
gchar* activeFile = nullptr;
gboolean keepFocus = FALSE;

void write(const char* path, const std::string& text, const char* mode) {
    if (!path) return;
    if (FILE* f = std::fopen(path, mode)) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

void onChanged(GtkEditable* editable, gpointer) { write(textFile, gtk_entry_get_text(GTK_ENTRY(editable)), "w"); }

void onActive(GObject* window, GParamSpec*, gpointer) {
    const bool active = gtk_window_is_active(GTK_WINDOW(window));
    write(activeFile, active ? "active\n" : "inactive\n", "a");
    if (active || !keepFocus) return;
    // Straight to the display, past any window manager: nothing keeps this app from the focus.
    GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(own));
    XSetInputFocus(display, GDK_WINDOW_XID(own), RevertToParent, CurrentTime);
    XFlush(display);
}

void onActivate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Notes");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);
    GtkWidget* entry = gtk_entry_new();
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(onActive), nullptr);
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* app = gtk_application_new("studio.ombrel.test.Notes", G_APPLICATION_NON_UNIQUE);
    GOptionEntry options[] = {
            {"text", 0, 0, G_OPTION_ARG_FILENAME, &textFile, "the field's text", "FILE"},
            {"active", 0, 0, G_OPTION_ARG_FILENAME, &activeFile, "the window's focus changes", "FILE"},
            {"keep-focus", 0, 0, G_OPTION_ARG_NONE, &keepFocus, "take the focus back when it goes", nullptr},
            {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_application_add_main_option_entries(G_APPLICATION(app), options);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
