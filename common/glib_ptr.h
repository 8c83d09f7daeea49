// Owning handles for GLib memory and GObject references, in the manner of WebKit's
// GUniquePtr and GRefPtr. Header-only: only code that already builds against GLib includes
// it, and the common library itself never links GLib.
//
//   GUniquePtr<T>     sole owner of a GLib value, freed with T's own function (below)
//   GUniqueOutPtr<T>  the same, filled through a T** out-parameter (GError** and the like)
//   GRef<T>           one reference to a GObject, given up with g_object_unref
#pragma once

#include <glib-object.h>

#include <memory>

namespace ombrel {

// The free function of each GLib type a GUniquePtr may hold; any other type does not build.
template <typename T>
struct GPtrDeleter;

#define OMBREL_GLIB_DELETER(Type, release)   \
    template <>                              \
    struct GPtrDeleter<Type> {               \
        void operator()(Type* value) const { \
            if (value) release(value);       \
        }                                    \
    };

OMBREL_GLIB_DELETER(char, g_free)  // gchar strings
OMBREL_GLIB_DELETER(GError, g_error_free)
OMBREL_GLIB_DELETER(GVariant, g_variant_unref)
OMBREL_GLIB_DELETER(GBytes, g_bytes_unref)
OMBREL_GLIB_DELETER(GHashTable, g_hash_table_unref)

#undef OMBREL_GLIB_DELETER

template <typename T>
using GUniquePtr = std::unique_ptr<T, GPtrDeleter<T>>;

template <typename T>
class GUniqueOutPtr {
public:
    GUniqueOutPtr() = default;
    ~GUniqueOutPtr() { GPtrDeleter<T>()(value_); }
    GUniqueOutPtr(const GUniqueOutPtr&) = delete;
    GUniqueOutPtr& operator=(const GUniqueOutPtr&) = delete;

    // For the call that fills it; a value it held before is freed first.
    T** outPtr() {
        GPtrDeleter<T>()(value_);
        value_ = nullptr;
        return &value_;
    }
    T* get() const { return value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    T* value_ = nullptr;
};

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};

template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes over the one reference the caller was given (a "transfer full" result).
template <typename T>
GRef<T> adoptGRef(T* object) {
    return GRef<T>(object);
}

}  // namespace ombrel
