// SPDX-License-Identifier: MIT
#include <winsock2.h>

#include "history/ServerPlace.h"

int WaitForSocket(int socket, bool forWrite, int timeoutMs)
{
    WSAPOLLFD p{};
    p.fd = SOCKET(socket);
    p.events = forWrite ? POLLWRNORM : POLLRDNORM;
    const int n = WSAPoll(&p, 1, timeoutMs);
    // SOCKET_ERROR becomes -1; otherwise the count of ready sockets, 0 or 1 here, passes through.
    return n == SOCKET_ERROR ? -1 : n;
}
