/*
 * Checks the two variables and the descriptors of socket activation before they are used. Both
 * functions report a refusal by their return value and put the reason in `error`, which they leave
 * alone on success. The count comes first, since it tells which descriptors there are to test one
 * by one.
 */
#include "fwd_activation.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <glib.h>

namespace {

std::optional<long> parse_positive(const char *text)
{
    // Nine digits at most, so the value stays below 2^31 and neither the sum here nor the later
    // cast to int can overflow. Zero passes, and the caller refuses it for the count.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9)
        return std::nullopt;
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!g_ascii_isdigit(*c))
            return std::nullopt;
        value = value * 10 + (*c - '0');
    }
    return value;
}

} // namespace

std::optional<int> fwd_listen_fds_count(const char *listen_pid, const char *listen_fds, pid_t self,
                                        std::string &error)
{
    if (listen_pid == nullptr || listen_fds == nullptr) {
        error = "no listening socket was passed (LISTEN_PID and LISTEN_FDS are not set): start "
                "it by socket activation";
        return std::nullopt;
    }
    const std::optional<long> pid = parse_positive(listen_pid);
    const std::optional<long> count = parse_positive(listen_fds);
    if (!pid || !count) {
        error = "LISTEN_PID or LISTEN_FDS is not a decimal number";
        return std::nullopt;
    }
    if (*pid != self) {
        error = "the listening sockets were passed to process " + std::to_string(*pid) +
                ", not to this one";
        return std::nullopt;
    }
    if (*count == 0) {
        error = "LISTEN_FDS passes no socket";
        return std::nullopt;
    }
    return static_cast<int>(*count);
}

bool fwd_is_listening_stream(int fd, std::string &error)
{
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        error = "descriptor " + std::to_string(fd) + " is not a socket: " + std::strerror(errno);
        return false;
    }
    // getsockopt wrote the length of its result into `size`, so it is set again before the second
    // call.
    size = sizeof listening;
    if (type != SOCK_STREAM || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        !listening) {
        error = "descriptor " + std::to_string(fd) + " is not a listening stream socket";
        return false;
    }
    return true;
}
