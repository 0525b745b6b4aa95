// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// A label that takes a text from any thread and returns once the label holds it.
class ILabel {
public:
    virtual ~ILabel() = default;
    virtual void SetText(const std::string& text) = 0;
};

// Sends a text to a label handle; a null handle (window not up) takes nothing.
inline void SetLabelText(ILabel* label, const std::string& text)
{
    if (label)
        label->SetText(text);
}
