// SPDX-License-Identifier: MIT
// The application object: prepares the toolkit and runs the main dialog modally.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/Firmware.h"

class CRQ5170_UPGRADEApp {
public:
    CRQ5170_UPGRADEApp();
    // Runs the tool; returns the process exit code.
    int Run(int argc, char** argv);
    // Runs the dialog until it closes. Always false: there is no message loop after it.
    bool InitInstance();

    // The tool may be restarted by the session; nothing else is asked of it.
    uint32_t m_dwRestartManagerSupportFlags;
    // The image given with --image; the built-in one streams otherwise.
    std::optional<FirmwareImage> m_image;
};

extern CRQ5170_UPGRADEApp theApp;
