// Owners for what the C APIs hand out: the one set for the daemon, its
// client, the platform layers and their tests.
//
// The rule: a local is owned with g_autoptr / g_autofree where GLib
// defines the cleanup; a member, module state, or a type GLib has no
// cleanup for is owned with owned<>: through the aliases below for the
// common types, and as owned<T, Free> (or an alias of its own module) for
// a type that one module uses (a DIR, a record of the JSON framework).
#pragma once

#include <gio/gio.h>
#include <jansson.h>
#include <unistd.h>

#include <memory>
#include <utility>

// Frees with `Free`, which takes the pointer as it is: g_object_unref,
// g_main_context_unref, g_error_free, json_decref, ...
template <auto Free> struct owned_deleter {
    template <typename T> void operator()(T *pointer) const { Free(pointer); }
};
template <typename T, auto Free> using owned = std::unique_ptr<T, owned_deleter<Free>>;

// A source goes from its context too, so that it never fires unowned.
inline void destroy_source(GSource *source)
{
    g_source_destroy(source);
    g_source_unref(source);
}

// Any GObject: a connection, a cancellable, a credentials object...
template <typename T> using owned_object = owned<T, g_object_unref>;
using owned_variant = owned<GVariant, g_variant_unref>;
using owned_error = owned<GError, g_error_free>;
using owned_context = owned<GMainContext, g_main_context_unref>;
using owned_loop = owned<GMainLoop, g_main_loop_unref>;
using owned_source = owned<GSource, destroy_source>;
using owned_json = owned<json_t, json_decref>;

// A struct that a C API initialises and releases in place, such as a
// record of the JSON API: zero-filled here, initialised by its own init
// function, released with `Release` on scope exit (which must accept the
// zero-filled struct, too).
template <typename T, auto Release> struct owned_in_place {
    T value{};

    owned_in_place() = default;
    owned_in_place(const owned_in_place &) = delete;
    owned_in_place &operator=(const owned_in_place &) = delete;
    ~owned_in_place() { Release(&value); }

    T *get() { return &value; }
};

// A file descriptor, closed on scope exit unless released; -1 holds none.
struct owned_fd {
    int fd = -1;

    explicit owned_fd(int value) : fd(value) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd()
    {
        if (fd >= 0)
            close(fd);
    }

    int release() { return std::exchange(fd, -1); }
};
