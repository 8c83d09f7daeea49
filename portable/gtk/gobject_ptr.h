// Owning references to GObjects and other GLib handles.
#pragma once

#include <glib-object.h>

#include <memory>

namespace kivo {

// Deleters and helpers that let std::unique_ptr own GLib handles, so that each pointer is
// move-only and releases exactly one reference or allocation.
struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};

// Takes over one reference.
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// For a reference the caller already owns; the count stays as it is.
template <typename T>
GRef<T> adopt(T* object)
{
    return GRef<T>(object);
}

// For a borrowed object: adds the reference that the result later drops.
template <typename T>
GRef<T> retain(T* object)
{
    return GRef<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GErrorFree {
    void operator()(GError* error) const
    {
        if (error)
            g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace kivo
