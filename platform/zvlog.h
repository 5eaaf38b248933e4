// Logging layer: routes GLib's log output to standard output.
#pragma once

// Installs a GLib log writer that prints every message, at every level, to
// standard output, one line per message, flushed at once (one write(2) per
// line). Unlike GLib's default writer it drops nothing: INFO and DEBUG are
// printed whatever G_MESSAGES_DEBUG says. Each line starts with the syslog
// priority in the "<N>" form that the journal reads from a service's
// stdout: <6> for INFO, <4> for WARNING, <3> for the application-defined
// level 256 (and for ERROR), <2> for CRITICAL, <5> for MESSAGE, <7> for
// DEBUG (and <5> for any other application-defined level). A message with
// a log domain reads "<N>DOMAIN: message"; one without reads "<N>message".
// Line feeds and carriage returns inside a message are written as spaces
// so that one message never spans two journal entries.
// Calling it again changes nothing.
void zv_log_stdout(void);
