// SPDX-License-Identifier: MIT
#include "ui/UiLog.h"

Q_LOGGING_CATEGORY(lcUi, "q7.ui", QtInfoMsg)
