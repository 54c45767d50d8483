#include "string.h"
#include "detail.h"
#include "pull_parser.h"

#include <util/stream/mem.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

void ValidateKson(const TKsonStringBuf& str, int nestingLevelLimit)
{
    if (!str) {
        return;
    }
    TMemoryInput input(str.AsStringBuf());
    TKsonPullParser parser(&input, str.GetType(), nestingLevelLimit);
    TKsonPullParserCursor cursor(&parser);
    switch (str.GetType()) {
        case EKsonType::Node:
            cursor.SkipComplexValue();
            break;
        case EKsonType::ListFragment:
            cursor.TryConsumeFragmentStart();
            while (cursor->GetType() != EKsonItemType::EndOfStream) {
                cursor.SkipComplexValue();
            }
            break;
        case EKsonType::MapFragment:
            cursor.TryConsumeFragmentStart();
            while (cursor->GetType() != EKsonItemType::EndOfStream) {
                // The parser checks that a key stands here.
                cursor.Next();
                cursor.SkipComplexValue();
            }
            break;
    }
    // The parser reads a zero byte outside a string as the end of the input and stops there.
    // Stored values are later written into larger documents as they are, where such a byte
    // would end the whole document: refuse it, and whatever follows it.
    if (parser.GetTotalReadSize() < str.AsStringBuf().size()) {
        throw TErrorException() <<= CreateStrayByteError(str.AsStringBuf()[parser.GetTotalReadSize()]);
    }
}

void Serialize(const TKsonString& str, IKsonConsumer* consumer)
{
    consumer->OnRaw(TKsonStringBuf(str));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
