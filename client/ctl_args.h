// The care harrowctl takes with its own arguments before anything reaches
// the bus: text that the bus cannot carry, user names that a proxy cannot
// take, and passwords that others can read in the process's command line.
#pragma once

#include <string>
#include <string_view>

// The position (1 = the first after the program name) of the first
// argument that is not valid UTF-8, or 0 when all are.
int ctl_first_non_utf8_argument(int argc, char *const *argv);

// Why `user` cannot go into a proxy URL with --user, or the empty text when
// it can.
std::string ctl_user_name_problem(std::string_view user);

// Overwrites the password in a proxy URL argument with "*", in place, so
// that the process's command line (/proc/PID/cmdline, which the bus copies
// into its log when it starts a service) no longer shows it. Its length
// stays, and so does everything else. TRUE when there was one.
bool ctl_hide_password_in_argument(char *argument);
