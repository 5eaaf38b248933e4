#include "daemon.h"

// Arguments are ignored: all configuration comes from /etc/harrowd/config.
int main()
{
    return daemon_main() ? 0 : 1;
}
