#pragma once

// Helpers shared by the Brisk library's tests.

#include "brisk_schema.h"

#include <util/system/testing/source_lines.h>

#include <functional>
#include <string>

namespace NBrisk::NTesting {

////////////////////////////////////////////////////////////////////////////////

// The text of the TBriskException the action throws, line numbers masked; "no error" when
// it throws none.
inline std::string BriskErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const TBriskException& e) {
        return ::NTesting::MaskSourceLines(e.what());
    }
    return "no error";
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk::NTesting
