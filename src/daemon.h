// The daemon core: start, main loop, stop on SIGTERM or when idle.
#pragma once

// The whole run. TRUE when start-up succeeded and the loop ran to its end.
bool daemon_main();
