#pragma once

// The runtime behind the generated enum serialisation code. For each serialisable enum
// the generator emits constant tables of names and values and hands them to
// TEnumDescriptionBase<T> (T: the enum's representation type, int or unsigned int),
// which converts values to names (direct index or binary search) and names to values
// (binary search). Misses throw kexception.
//
// Table format (one TInitializationData per enum):
//   NamesInitializer    one pair per enumerator, sorted by key
//   ValuesInitializer   the same pairs sorted by name, bytewise
//   CppNamesInitializer source names in key order ("TLOG_EMERG")
//   CppNamesPrefix      the scope before a source name ("NBrisk::EWireType::"), may be empty
//   ClassName           the enum's qualified name, used in messages
// The direct lookup needs consecutive keys without repeats from the first key on.
//
// Stateless: every function only reads its (constant) tables and is thread-safe.

#include <util/generic/array_ref.h>
#include <util/generic/strbuf.h>

#include <type_traits>
#include <utility>

class IOutputStream;

namespace NEnumSerializationRuntime {
template <class TEnumRepresentationType>
struct TEnumStringPair
{
    TEnumRepresentationType Key;
    TStringBuf Name;
};

template <class TEnumRepresentationType>
class TEnumDescriptionBase
{
public:
    using TRepresentationType = TEnumRepresentationType;
    using TEnumStringPair = ::NEnumSerializationRuntime::TEnumStringPair<TRepresentationType>;

    struct TInitializationData
    {
        TArrayRef<const TEnumStringPair> NamesInitializer;
        TArrayRef<const TEnumStringPair> ValuesInitializer;
        TArrayRef<const TStringBuf> CppNamesInitializer;
        TStringBuf CppNamesPrefix;
        TStringBuf ClassName;
    };

    // The name by index into the names table; throws "Undefined value ..." on a miss.
    static TStringBuf ToStringBufDirect(TRepresentationType key, const TInitializationData& enumInitData);
    // The name by binary search of the names table; throws on a miss.
    static TStringBuf ToStringBufSorted(TRepresentationType key, const TInitializationData& enumInitData);

    static void OutDirect(IOutputStream* os, TRepresentationType key, const TInitializationData& enumInitData);
    static void OutSorted(IOutputStream* os, TRepresentationType key, const TInitializationData& enumInitData);

    // (true, key) when the name is in the values table, else (false, 0).
    static std::pair<bool, TRepresentationType> TryFromStringSorted(TStringBuf name, const TInitializationData& enumInitData) noexcept;
    // The key; throws "Key '...' not found in enum ..." on a miss.
    static TRepresentationType FromStringSorted(TStringBuf name, const TInitializationData& enumInitData);
};

// The typed layer used by the generated code: converts E to and from its representation.
template <class E, class TRepresentationType = std::underlying_type_t<E>>
class TEnumDescription : public TEnumDescriptionBase<TRepresentationType>
{
    using TBase = TEnumDescriptionBase<TRepresentationType>;

public:
    using TInitializationData = typename TBase::TInitializationData;

    static TRepresentationType ToRepr(E value) noexcept
    {
        return static_cast<TRepresentationType>(value);
    }

    static TStringBuf ToStringBufDirect(E value, const TInitializationData& data)
    {
        return TBase::ToStringBufDirect(ToRepr(value), data);
    }

    static TStringBuf ToStringBufSorted(E value, const TInitializationData& data)
    {
        return TBase::ToStringBufSorted(ToRepr(value), data);
    }

    static void OutDirect(IOutputStream* os, E value, const TInitializationData& data)
    {
        TBase::OutDirect(os, ToRepr(value), data);
    }

    static void OutSorted(IOutputStream* os, E value, const TInitializationData& data)
    {
        TBase::OutSorted(os, ToRepr(value), data);
    }

    // Assigns the value and returns true when the name is known; returns false otherwise.
    static bool TryFromStringSorted(TStringBuf name, E& ret, const TInitializationData& data) noexcept
    {
        const auto [found, key] = TBase::TryFromStringSorted(name, data);
        if (found) {
            ret = static_cast<E>(key);
        }
        return found;
    }

    static E FromStringSorted(TStringBuf name, const TInitializationData& data)
    {
        return static_cast<E>(TBase::FromStringSorted(name, data));
    }
};

extern template class TEnumDescriptionBase<int>;
extern template class TEnumDescriptionBase<unsigned int>;
}
