/*
 * Turns enums, optionals, vectors and hash containers into KSON events for a consumer. The
 * container overloads call Serialize on their elements, so nested types unfold through the
 * overload that fits each level. Hash sets and maps go through GetSortedIterators first, so the
 * order of their output does not depend on hashing.
 */
#ifndef SERIALIZE_INL_H_
#error "Direct inclusion of this file is not allowed, include serialize.h"
// For the sake of sane code completion.
#include "serialize.h"
#endif

#include <algorithm>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

//! The container's elements in ascending key order, as iterators: keys and values are not
//! copied.
template <class TContainer, class TKeyOf>
std::vector<typename TContainer::const_iterator> GetSortedIterators(const TContainer& container, TKeyOf keyOf)
{
    // The iterators point into the container, so it must outlive the result and stay unchanged
    // while they are used.
    std::vector<typename TContainer::const_iterator> result;
    result.reserve(container.size());
    for (auto it = container.cbegin(); it != container.cend(); ++it) {
        result.push_back(it);
    }
    // Needs operator< on the key type.
    std::sort(result.begin(), result.end(), [&](const auto& lhs, const auto& rhs) {
        return keyOf(*lhs) < keyOf(*rhs);
    });
    return result;
}

} // namespace NDetail

template <class T>
    requires TEnumTraits<T>::IsEnum
void Serialize(T value, NKson::IKsonConsumer* consumer)
{
    // Written as text, not as the underlying number.
    consumer->OnStringScalar(FormatEnum(value));
}

template <class T>
void Serialize(const std::optional<T>& value, NKson::IKsonConsumer* consumer)
{
    if (value) {
        Serialize(*value, consumer);
    } else {
        // An empty optional still emits a value, which keeps its place in a list or after a key.
        consumer->OnEntity();
    }
}

template <class T, class A>
void Serialize(const std::vector<T, A>& value, NKson::IKsonConsumer* consumer)
{
    consumer->OnBeginList();
    for (const auto& element : value) {
        consumer->OnListItem();
        Serialize(element, consumer);
    }
    consumer->OnEndList();
}

template <class T, class H, class E, class A>
void Serialize(const THashSet<T, H, E, A>& value, NKson::IKsonConsumer* consumer)
{
    consumer->OnBeginList();
    // The explicit reference return type keeps the comparisons from copying elements.
    for (const auto& it : NDetail::GetSortedIterators(value, [](const T& element) -> const T& { return element; })) {
        consumer->OnListItem();
        Serialize(*it, consumer);
    }
    consumer->OnEndList();
}

template <class K, class V, class H, class E, class A>
void Serialize(const THashMap<K, V, H, E, A>& value, NKson::IKsonConsumer* consumer)
{
    consumer->OnBeginMap();
    // Sorts by key alone, so the values need no ordering.
    for (const auto& it : NDetail::GetSortedIterators(value, [](const auto& pair) -> const K& { return pair.first; })) {
        consumer->OnKeyedItem(it->first);
        Serialize(it->second, consumer);
    }
    consumer->OnEndMap();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
