// The bus service: private system-bus connection, the object
// /com/zorvik/Proxy1 with its two interfaces, and the name com.zorvik.Proxy1.
#pragma once

// Initialises authorization and requests the bus connection asynchronously.
// FALSE on failure, already logged.
bool proxy_dbus_setup();

// Releases the name and tears the service down, then runs `completion`
// once: before returning when no name was requested, otherwise when the
// name release has run the teardown.
void proxy_dbus_shutdown(void (*completion)());
