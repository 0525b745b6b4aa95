// SPDX-License-Identifier: MIT
#include "os/Paths.h"

#include <sys/prctl.h>

std::string OwnProgramPath()
{
    return "/proc/self/exe";
}

void SetProgramName(const char* name)
{
    // Names the calling thread; the kernel keeps at most 15 bytes of the name.
    prctl(PR_SET_NAME, name);
}

void UseUtf8Arguments(int&, char**&) {}
