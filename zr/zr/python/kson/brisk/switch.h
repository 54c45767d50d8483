#pragma once

// kson_lib.BriskTableSwitch (type name "kson_lib.BriskTableSwitcher"): placed among the
// records that dump_brisk writes, it sends the records after it to the table it names.

#include <zr/zr/python/common/helpers.h>

#include <cstdint>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TBriskTableSwitchPython
    : public Py::PythonClass<TBriskTableSwitchPython>
{
public:
    TBriskTableSwitchPython(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskTableSwitchPython() override;

    static void InitType();

    uint16_t GetTableIndex() const
    {
        return TableIndex_;
    }

private:
    uint16_t TableIndex_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
