#pragma once

// Test helper: a JSON format configuration with some options changed.

#include "config.h"

#include <functional>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

inline TJsonFormatConfigPtr MakeConfig(const std::function<void(TJsonFormatConfig*)>& setter = nullptr)
{
    auto config = New<TJsonFormatConfig>();
    if (setter) {
        setter(config.Get());
    }
    return config;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
