// harrowctl -H: the system bus of another device, reached over ssh through
// the systemd-stdio-bridge there, and then used as this device's would be.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "ctl_bus.h"

struct ctl_remote {
    // Empty: whatever ssh's configuration says.
    std::string user;
    std::string host;
    // Empty: ssh's configuration's.
    std::string port;
};

// [USER@]HOST[:PORT], as systemd's tools take it: split at the last "@" as
// ssh splits it; an IPv6 address with a port in brackets ([fd00::1]:2222),
// without one bare or in brackets. FALSE with `error` for an empty part, a
// port that is not one, or a part that ssh would take for an option.
bool ctl_parse_remote(std::string_view text, ctl_remote &remote, std::string &error);

// The ssh command line: no X11 forwarding, no terminal, the remote's
// systemd-stdio-bridge, which speaks for its system bus on standard input
// and output.
std::vector<std::string> ctl_remote_ssh_argv(const ctl_remote &remote);

// Runs ssh and opens a bus connection over its pipes, authenticated as a
// client of a message bus. ssh's standard error is ours, so what it says
// (a host it cannot reach, a refused login) shows as it says it. nullptr on
// failure, with `error` of kind ctl_failure::no_remote once ssh has ended.
GDBusConnection *ctl_remote_connect(const ctl_remote &remote, ctl_bus_error &error);
