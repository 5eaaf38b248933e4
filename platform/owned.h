// Owners for what the C APIs hand out, where g_autoptr does not reach
// (module state, members): GLib objects, jansson values, the JSON
// framework's values and records, file descriptors. The one set of owners
// for the daemon, its client and their tests.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <memory>
#include <utility>

// Frees with `Free`, which takes the pointer as it is: g_object_unref,
// g_main_context_unref, g_error_free, json_decref, ...
template <auto Free> struct owned_deleter {
    template <typename T> void operator()(T *pointer) const { Free(pointer); }
};
template <typename T, auto Free> using owned = std::unique_ptr<T, owned_deleter<Free>>;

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

// A source goes from its context too, so that it never fires unowned.
inline void destroy_source(GSource *source)
{
    g_source_destroy(source);
    g_source_unref(source);
}

// A file descriptor, closed on scope exit unless released.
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
