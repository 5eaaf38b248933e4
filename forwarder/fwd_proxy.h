// The forwarding: every connection the listening sockets accept, its
// requests one after the other (pipelined ones wait their turn), the route
// of each (direct, or through the upstream proxy the settings name for
// it), and CONNECT tunnels.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <vector>

#include "owned.h"

// Longest request or response header block; a longer request is answered
// 431, a longer response 502.
inline constexpr size_t FWD_HEAD_MAX = 64 * 1024;
// Client connections served at once; the next one is answered 503 and
// closed.
inline constexpr unsigned FWD_CONNECTIONS_MAX = 128;
// From the accept, or from the first byte of a later request, to the end
// of its header block (408, then the close).
inline constexpr unsigned FWD_HEADER_TIMEOUT_S = 10;
// How long a kept-alive connection may wait for its next request.
inline constexpr unsigned FWD_KEEPALIVE_TIMEOUT_S = 30;
// Connecting to the origin or the upstream proxy (504).
inline constexpr unsigned FWD_CONNECT_TIMEOUT_S = 10;
// Without a byte moving either way: while the response head is awaited
// (504 if nothing was answered yet), during bodies and in a tunnel.
inline constexpr unsigned FWD_IDLE_TIMEOUT_S = 300;

// Serves what `service` accepts. `own` are its listening addresses: a
// request whose connection would end at one of them is refused with 508.
// `changed` is called with the number of client connections each time it
// changes.
void fwd_proxy_serve(GSocketService *service, std::vector<owned_object<GSocketAddress>> own,
                     void (*changed)(unsigned connections));

// Ends every connection at once; they are gone after the main context ran
// the cancelled operations' callbacks, when fwd_proxy_open() gives 0.
void fwd_proxy_stop();
unsigned fwd_proxy_open();
