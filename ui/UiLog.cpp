#include "ui/UiLog.h"

Q_LOGGING_CATEGORY(lcUi, "q7.ui", QtInfoMsg)
