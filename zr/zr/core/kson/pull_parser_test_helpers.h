#pragma once

// Helpers shared by the pull-parser tests: a zero-copy input that lends its bytes in
// blocks of a chosen size, item rendering, and error inspection.

#include "pull_parser.h"

#include <library/cpp/zr/kson/consumer.h>

#include <util/stream/mem.h>
#include <util/string/cast.h>

#include <cmath>
#include <string>
#include <vector>
#include <zr/zr/core/ktree/attributes.h>

namespace NZR::NKson::NTesting {

////////////////////////////////////////////////////////////////////////////////

//! Lends the given bytes in blocks of at most BlockSize bytes; counts its Next calls.
class TChunkedInput
    : public IZeroCopyInput
{
public:
    TChunkedInput(TStringBuf data, size_t blockSize)
        : Data_(data)
        , BlockSize_(blockSize)
    { }

    int NextCalls = 0;

protected:
    size_t DoNext(const void** ptr, size_t len) override
    {
        ++NextCalls;
        size_t size = std::min({BlockSize_, len, Data_.size() - Position_});
        *ptr = Data_.data() + Position_;
        Position_ += size;
        return size;
    }

private:
    TStringBuf Data_;
    size_t BlockSize_;
    size_t Position_ = 0;
};

inline std::string RenderItem(const TKsonItem& item)
{
    switch (item.GetType()) {
        case EKsonItemType::StringValue:
            return "S:" + std::string(item.UncheckedAsString());
        case EKsonItemType::Int64Value:
            return "I:" + std::to_string(item.UncheckedAsInt64());
        case EKsonItemType::Uint64Value:
            return "U:" + std::to_string(item.UncheckedAsUint64());
        case EKsonItemType::DoubleValue: {
            double value = item.UncheckedAsDouble();
            if (std::isnan(value)) {
                return "D:nan";
            }
            char buffer[64];
            size_t length = FloatToString(value, buffer, sizeof(buffer), PREC_AUTO, 0);
            return "D:" + std::string(buffer, length);
        }
        case EKsonItemType::BooleanValue:
            return item.UncheckedAsBoolean() ? "B:true" : "B:false";
        default:
            return std::string(Format("%v", item.GetType()));
    }
}

//! The innermost message of an error chain that follows first inner errors.
inline std::string InnermostMessage(const TError& error)
{
    const TError* current = &error;
    while (!current->InnerErrors().empty()) {
        current = &current->InnerErrors()[0];
    }
    return std::string(current->GetMessage());
}

//! Renders a binary KSON scalar (an error attribute value) as text.
inline std::string AttributeText(const TError& error, TStringBuf key)
{
    auto value = error.Attributes().FindKson(key);
    if (!value) {
        return "<none>";
    }
    TMemoryInput input{value.AsStringBuf()};
    TKsonPullParser parser(&input, EKsonType::Node);
    auto item = parser.Next();
    switch (item.GetType()) {
        case EKsonItemType::StringValue:
            return std::string(item.UncheckedAsString());
        case EKsonItemType::Int64Value:
            return std::to_string(item.UncheckedAsInt64());
        case EKsonItemType::Uint64Value:
            return std::to_string(item.UncheckedAsUint64()) + "u";
        default:
            return RenderItem(item);
    }
}

//! Pulls every item up to EndOfStream (or the first error, rendered as "error: " and
//! the innermost message).
inline std::vector<std::string> PullAll(
    TStringBuf data,
    EKsonType type = EKsonType::Node,
    size_t blockSize = 1 << 20,
    int nestingLevelLimit = 256)
{
    TChunkedInput input(data, blockSize);
    TKsonPullParser parser(&input, type, nestingLevelLimit);
    std::vector<std::string> result;
    try {
        while (true) {
            auto item = parser.Next();
            result.push_back(RenderItem(item));
            if (item.GetType() == EKsonItemType::EndOfStream) {
                break;
            }
        }
    } catch (const TErrorException& ex) {
        result.push_back("error: " + InnermostMessage(ex.Error()));
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NTesting

namespace NZR::NKson::NTesting {

////////////////////////////////////////////////////////////////////////////////

//! Reads a whole document through a cursor and replays it into the consumer with the
//! push parser's event shape (list-fragment items announced with OnListItem). Returns the
//! number of bytes consumed: a NUL byte that ended the document is not among them.
inline uint64_t PullToConsumer(
    IZeroCopyInput* input,
    EKsonType type,
    IKsonConsumer* consumer,
    int nestingLevelLimit = 256)
{
    TKsonPullParser parser(input, type, nestingLevelLimit);
    TKsonPullParserCursor cursor(&parser);
    if (!cursor.TryConsumeFragmentStart()) {
        cursor.TransferComplexValue(consumer);
        return parser.GetTotalReadSize();
    }
    while (cursor->GetType() != EKsonItemType::EndOfStream) {
        if (type == EKsonType::ListFragment) {
            consumer->OnListItem();
        }
        cursor.TransferComplexValue(consumer);
    }
    return parser.GetTotalReadSize();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NTesting
