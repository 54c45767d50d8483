#include "string.h"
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
}

void Serialize(const TKsonString& str, IKsonConsumer* consumer)
{
    consumer->OnRaw(TKsonStringBuf(str));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
