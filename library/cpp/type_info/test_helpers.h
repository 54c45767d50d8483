#pragma once

// Helpers of the type library's tests.

#include <library/cpp/type_info/type_factory.h>

#include <util/generic/vector.h>
#include <util/system/testing/source_lines.h>

#include <string>

namespace NTiTest {

// The message of a core-library exception without its "file:line: " prefix.
inline std::string Message(const std::exception& e)
{
    const std::string text = NTesting::MaskSourceLines(e.what());
    const size_t at = text.find(":N: ");
    return at == std::string::npos ? text : text.substr(at + 4);
}

inline TIntrusivePtr<NTi::IPoolTypeFactory> MakePool(bool deduplicate)
{
    return NTi::PoolFactory(deduplicate, 2048, TMemoryPool::TExpGrow::Instance(), TDefaultAllocator::Instance(),
        TMemoryPool::TOptions());
}

inline NTi::TStructTypePtr StructOf(TVector<NTi::TStructType::TOwnedMember> members)
{
    return NTi::Struct(members);
}

inline NTi::TTupleTypePtr TupleOf(TVector<NTi::TTupleType::TOwnedElement> elements)
{
    return NTi::Tuple(elements);
}

} // namespace NTiTest
