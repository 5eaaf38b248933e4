// The listening sockets that systemd hands over (sd_listen_fds(3)): file
// descriptors 3 up to 3 + LISTEN_FDS - 1, meant for this process when
// LISTEN_PID names it. The protocol is small enough to read here rather
// than load libsystemd for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

inline constexpr int FWD_LISTEN_FDS_START = 3;

// How many sockets the two variables pass to the process `self`, or nullopt
// with the reason in `error`: a variable missing, not a decimal number, a
// LISTEN_PID of another process, or no socket at all.
std::optional<int> fwd_listen_fds_count(const char *listen_pid, const char *listen_fds, pid_t self,
                                        std::string &error);

// Whether `fd` is a listening stream socket; else the reason in `error`.
bool fwd_is_listening_stream(int fd, std::string &error);
