/*
 * Writes a Brisk wire type as one string scalar and reads it back by name, from a tree node or
 * from a pull-parser cursor. Both readers check the item's type before they convert the text, and
 * assign only once the conversion has succeeded, so the caller's value is unchanged when they
 * throw.
 */
#include "serialize.h"

#include <zr/zr/core/kson/pull_parser_deserialize.h>
#include <zr/zr/core/ktree/node.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson/consumer.h>

namespace NBrisk {

using namespace NZR;

////////////////////////////////////////////////////////////////////////////////

void Serialize(EWireType wireType, NKson::IKsonConsumer* consumer)
{
    consumer->OnStringScalar(ToStringBuf(wireType));
}

void Deserialize(EWireType& wireType, NKTree::INodePtr node)
{
    if (node->GetType() != NKTree::ENodeType::String) {
        THROW_ERROR_EXCEPTION(
            "Cannot deserialize Brisk wire type from %Qlv node, expected %Qlv",
            node->GetType(),
            NKTree::ENodeType::String);
    }
    wireType = FromString<EWireType>(node->AsString()->GetValue());
}

void Deserialize(EWireType& wireType, NKson::TKsonPullParserCursor* cursor)
{
    NKson::MaybeSkipAttributes(cursor);
    const auto& item = cursor->GetCurrent();
    if (item.GetType() != NKson::EKsonItemType::StringValue) {
        NKson::ThrowUnexpectedKsonTokenException("Brisk wire type", *cursor, {NKson::EKsonItemType::StringValue});
    }
    // The text is converted before Next, because item refers to the cursor's current token.
    wireType = FromString<EWireType>(item.UncheckedAsString());
    cursor->Next();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk
