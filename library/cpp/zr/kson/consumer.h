#pragma once

// IKsonConsumer: the event interface through which every producer of KSON (parsers, tree
// visitors, builders) speaks to every receiver (writers, builders, converters). One call
// per scalar, per collection boundary, per item or key, and OnRaw for a piece that is
// already encoded. Events follow this grammar:
//   value      = [attributes] bare-value
//   attributes = OnBeginAttributes {OnKeyedItem value} OnEndAttributes
//   bare-value = scalar | OnEntity | list | map
//   list       = OnBeginList {OnListItem value} OnEndList
//   map        = OnBeginMap {OnKeyedItem value} OnEndMap
// OnRaw of a Node stands for one value, of a ListFragment for a run of list items, of a
// MapFragment for a run of pairs. String and key arguments are valid during the call only.
// A consumer is used by one thread at a time.

#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/strbuf.h>

#include <cstdint>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

struct IKsonConsumer
{
    virtual ~IKsonConsumer() = default;

    virtual void OnStringScalar(TStringBuf value) = 0;
    virtual void OnInt64Scalar(int64_t value) = 0;
    virtual void OnUint64Scalar(uint64_t value) = 0;
    virtual void OnDoubleScalar(double value) = 0;
    virtual void OnBooleanScalar(bool value) = 0;
    virtual void OnEntity() = 0;

    virtual void OnBeginList() = 0;
    virtual void OnListItem() = 0;
    virtual void OnEndList() = 0;

    virtual void OnBeginMap() = 0;
    virtual void OnKeyedItem(TStringBuf key) = 0;
    virtual void OnEndMap() = 0;

    virtual void OnBeginAttributes() = 0;
    virtual void OnEndAttributes() = 0;

    //! An already encoded piece of KSON of the given shape.
    virtual void OnRaw(TStringBuf kson, EKsonType type) = 0;

    //! The view's bytes and type; the view must not be null.
    void OnRaw(const TKsonStringBuf& kson);
};

////////////////////////////////////////////////////////////////////////////////

//! A consumer that buffers and can push what it holds to its destination.
struct IFlushableKsonConsumer
    : public virtual IKsonConsumer
{
    virtual void Flush() = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
