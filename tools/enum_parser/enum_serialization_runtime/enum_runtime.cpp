/*
 * Looks up names and keys in tables passed in by the caller, trusting their order without checking
 * it. The direct path turns a key into an index; the sorted paths run a binary search and then
 * test for an exact match. The stream writers and FromStringSorted build on these lookups and
 * throw on a miss, while TryFromStringSorted reports it in its result.
 */
#include "enum_runtime.h"

#include <util/generic/kexception.h>
#include <util/stream/output.h>

#include <algorithm>

namespace NEnumSerializationRuntime {
namespace {
template <class TRepresentationType>
[[noreturn]] void ThrowUndefinedValueException(TRepresentationType key, TStringBuf className)
{
    throw kexception() << "Undefined value " << key << " in " << className << ". ";
}

template <class TData>
[[noreturn]] void ThrowUndefinedNameException(TStringBuf name, const TData& enumInitData)
{
    // Starts with the throw site, like every kthrow.
    kexception exc = K_LOCATION + kexception();
    exc << "Key '" << name << "' not found in enum " << enumInitData.ClassName << ". Valid options are: ";
    bool first = true;
    // Options are listed in key order, because this walks the names table; an empty table leaves
    // nothing between "are: " and the final full stop.
    for (const auto& pair : enumInitData.NamesInitializer) {
        if (!first) {
            exc << ", ";
        }
        first = false;
        exc << '\'' << pair.Name << '\'';
    }
    exc << ". ";
    throw exc;
}
}

template <class T>
TStringBuf TEnumDescriptionBase<T>::ToStringBufDirect(T key, const TInitializationData& enumInitData)
{
    const auto& names = enumInitData.NamesInitializer;
    // The emptiness test must come first, since front() needs at least one element.
    if (names.empty() || key < names.front().Key) {
        ThrowUndefinedValueException(key, enumInitData.ClassName);
    }
    // Unsigned arithmetic: the difference is exact for any key at or above the first.
    const size_t index = static_cast<size_t>(static_cast<std::make_unsigned_t<T>>(key) - static_cast<std::make_unsigned_t<T>>(names.front().Key));
    // With keys 5, 6 and 7, key 7 gives index 2, while key 8 gives index 3, equal to the size, and
    // is refused.
    if (index >= names.size()) {
        ThrowUndefinedValueException(key, enumInitData.ClassName);
    }
    return names[index].Name;
}

template <class T>
TStringBuf TEnumDescriptionBase<T>::ToStringBufSorted(T key, const TInitializationData& enumInitData)
{
    const auto& names = enumInitData.NamesInitializer;
    const auto it = std::lower_bound(names.begin(), names.end(), key, [](const TEnumStringPair& pair, T k) {
        return pair.Key < k;
    });
    // lower_bound returns an insertion point, so a missing key lands on the next greater pair or
    // on the end; the end must be ruled out before dereferencing.
    if (it == names.end() || it->Key != key) {
        ThrowUndefinedValueException(key, enumInitData.ClassName);
    }
    return it->Name;
}

template <class T>
void TEnumDescriptionBase<T>::OutDirect(IOutputStream* os, T key, const TInitializationData& enumInitData)
{
    *os << ToStringBufDirect(key, enumInitData);
}

template <class T>
void TEnumDescriptionBase<T>::OutSorted(IOutputStream* os, T key, const TInitializationData& enumInitData)
{
    *os << ToStringBufSorted(key, enumInitData);
}

template <class T>
std::pair<bool, T> TEnumDescriptionBase<T>::TryFromStringSorted(TStringBuf name, const TInitializationData& enumInitData) noexcept
{
    const auto& values = enumInitData.ValuesInitializer;
    const auto it = std::lower_bound(values.begin(), values.end(), name, [](const TEnumStringPair& pair, TStringBuf n) {
        return pair.Name < n;
    });
    if (it == values.end() || it->Name != name) {
        // Only the flag marks a miss: T() is 0, which may also be a real key.
        return {false, T()};
    }
    return {true, it->Key};
}

template <class T>
T TEnumDescriptionBase<T>::FromStringSorted(TStringBuf name, const TInitializationData& enumInitData)
{
    const auto [found, key] = TryFromStringSorted(name, enumInitData);
    if (!found) {
        ThrowUndefinedNameException(name, enumInitData);
    }
    return key;
}

// The member bodies are visible only here, so another representation type needs its own
// instantiation.
template class TEnumDescriptionBase<int>;
template class TEnumDescriptionBase<unsigned int>;
}
