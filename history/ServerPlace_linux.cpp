// SPDX-License-Identifier: MIT
#include <poll.h>

#include <cerrno>

#include "history/ServerPlace.h"

// A wait cut short by a signal reports 0, as if the time had passed.
int WaitForSocket(int socket, bool forWrite, int timeoutMs)
{
    pollfd p{socket, short(forWrite ? POLLOUT : POLLIN), 0};
    const int n = poll(&p, 1, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    return n;
}
