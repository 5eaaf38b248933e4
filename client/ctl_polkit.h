// Authentication on the caller's side. The service asks polkit without
// user interaction, so a change that polkit allows after authentication
// (auth_admin_keep) is refused there. harrowctl then has polkit ask the
// user, through a text agent of its own, on behalf of its own process;
// polkit keeps that authorization for the process, and the same call made
// again passes the service's ordinary check.
#pragma once

#include <string>
#include <string_view>

#include <gio/gio.h>

#include "ctl_bus.h"

// Whether a refusal may lead to a password prompt: standard input is a
// terminal and there is a controlling terminal, the caller is not root,
// and `allowed` (--no-ask-password clears it).
void ctl_polkit_allow_prompt(bool allowed);

// After the service refused a call for `action` (error.kind denied): when
// a prompt is allowed and polkit would authorize this process after
// authentication, runs the agent, has polkit ask, and returns TRUE once
// authorized; the caller then makes its call again. FALSE otherwise, with
// `error` left as the service's refusal or, when the authentication
// itself failed, saying why.
bool ctl_polkit_obtain(GDBusConnection *bus, const char *action, ctl_bus_error &error);

// This process's start time in clock ticks since boot, as /proc/self/stat
// gives it (field 22); 0 when it cannot be read. `stat` is that file's text.
unsigned long long ctl_process_start_time(std::string_view stat);
