// Validation layer: decides which proxy settings are acceptable.
#pragma once

#include <glib.h>

// Longest accepted proxy URL, in bytes.
#define VETRA_PROXY_MAX_LENGTH 2048
// Caps on a no-proxy list: entries and bytes.
#define VETRA_NOPROXY_MAX_ENTRIES 1000
#define VETRA_NOPROXY_MAX_LENGTH 5000

// TRUE for the empty text (it clears the setting) and for URLs of the form
// http[s]://[USER[:PASS]@]HOST:PORT[/], scheme in lower case only. USER and
// PASS hold only RFC 3986 userinfo characters (unreserved, sub-delims, valid
// %XX escapes); the first ":" ends USER, PASS may hold further
// ":"; neither may be empty once its separator is written. HOST is a
// dotted-quad IPv4 address (no leading zeros), a bracketed IPv6 literal
// without zone id or a DNS name (labels of 1-63 letters, digits and inner
// hyphens, 253 bytes at most, single labels allowed, no trailing dot, last
// label not numeric). PORT is 1-65535 in plain decimal and required. At
// most one "/" may follow; at most VETRA_PROXY_MAX_LENGTH bytes. FALSE for
// NULL and for anything else. The text is neither changed nor kept.
gboolean vetra_proxy(const gchar *proxy);

// TRUE for the empty text and for comma-separated entries, each an IPv4 or
// unbracketed IPv6 address, an IPv4 or IPv6 CIDR network (prefix 0-32 or
// 0-128, plain decimal) or a domain name with an optional single leading
// dot (same name rules as above, so "localhost" is fine). No empty entry,
// no blanks, at most VETRA_NOPROXY_MAX_ENTRIES entries and
// VETRA_NOPROXY_MAX_LENGTH bytes. FALSE for NULL. The text is neither
// changed nor kept.
gboolean vetra_noproxy(const gchar *noproxy);
