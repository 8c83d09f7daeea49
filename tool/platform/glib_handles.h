// Owning handles for the GLib objects the desktop backends hold.
#pragma once

#include <glib-object.h>

#include <memory>

namespace corvel::glib {

struct GObjectUnref {
    void operator()(gpointer object) const { if (object) g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

}  // namespace corvel::glib
