// SPDX-License-Identifier: MIT
// Debug channel of the window: every status text, device-version text and
// percentage shown. Off by default; QT_LOGGING_RULES="q7.ui.debug=true" turns it on.
// Line formats are read by the end-to-end tests: "status: PASS",
// "version: 0001.0209", "percent: 42%".
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)
