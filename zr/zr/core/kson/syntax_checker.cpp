/*
 * Sets up the state stack for a document type and builds the errors for refused tokens. The inline
 * methods decide whether a token fits and call the throwing methods here when it does not. Most of
 * these read the top state to say what was expected, so the stack must still be as it was when the
 * token was refused.
 */
#include "syntax_checker.h"

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

TKsonSyntaxChecker::TKsonSyntaxChecker(EKsonType type, int nestingLevelLimit)
    // Checking costs one state byte per level and no recursion, so any limit is kept as
    // given; a negative one, taken as unsigned, is beyond any real nesting.
    : NestingLevelLimit_(static_cast<uint32_t>(nestingLevelLimit))
{
    // Stays at the bottom: no table entry or closing method pops it, so back() has a state to read
    // even after the document value is finished.
    StateStack_.push_back(EKsonState::Terminated);
    switch (type) {
        case EKsonType::Node:
            StateStack_.push_back(EKsonState::ExpectValue);
            break;
        case EKsonType::ListFragment:
            // A fragment's state is moved between its own expectations but not popped, so items
            // may follow one another until the end of the stream.
            StateStack_.push_back(EKsonState::InsideListFragmentExpectValue);
            break;
        case EKsonType::MapFragment:
            StateStack_.push_back(EKsonState::InsideMapFragmentExpectKey);
            break;
        default:
            ZR_ABORT();
    }
}

TStringBuf TKsonSyntaxChecker::StateExpectationString(EKsonState state)
{
    switch (state) {
        case EKsonState::Terminated:
            return "no further tokens (kson is completed)";

        case EKsonState::InsideListFragmentExpectSeparator:
        case EKsonState::InsideMapFragmentExpectSeparator:
        case EKsonState::InsideMapExpectSeparator:
        case EKsonState::InsideAttributeMapExpectSeparator:
        case EKsonState::InsideListExpectSeparator:
            return ";";

        case EKsonState::InsideMapFragmentExpectKey:
        case EKsonState::InsideMapExpectKey:
            return "key";

        case EKsonState::InsideMapFragmentExpectEquality:
        case EKsonState::InsideMapExpectEquality:
        case EKsonState::InsideAttributeMapExpectEquality:
            return "=";

        case EKsonState::InsideAttributeMapExpectKey:
            return "attribute key";

        default:
            // The value states, with or without attributes, end up here. The check relies on
            // InsideListExpectSeparator having the highest number of all states.
            ZR_VERIFY(static_cast<uint8_t>(state) <= static_cast<uint8_t>(EKsonState::InsideListExpectSeparator));
            return "value";
    }
}

// The details follow the expected text directly, so they must bring their own leading punctuation.
void TKsonSyntaxChecker::ThrowUnexpectedToken(TStringBuf token, TStringBuf details) const
{
    auto state = StateStack_.back();
    THROW_ERROR_EXCEPTION(
        "Unexpected %Qv, expected %Qv%v",
        token,
        StateExpectationString(state),
        details)
        << TErrorAttribute("kson_parser_state", FormatEnum(state));
}

void TKsonSyntaxChecker::ThrowUnexpectedItemSeparator() const
{
    // Reached when a node is followed by a separator: in 1;2 the 1 pops to Terminated and the ";"
    // is refused, with a hint that the input may be a list fragment.
    if (StateStack_.back() == EKsonState::Terminated) {
        ThrowUnexpectedToken(";", Format("; maybe you should use kson_type = %Qlv", EKsonType::ListFragment));
    }
    ThrowUnexpectedToken(";");
}

void TKsonSyntaxChecker::ThrowDepthLimitExceeded() const
{
    // The attribute gives the first level that is refused, not the deepest one allowed.
    THROW_ERROR_EXCEPTION("Depth limit exceeded while parsing KSON")
        << TErrorAttribute("limit", NestingLevelLimit_);
}

// OnNonStringValue calls this only with a key state on top, so default stands for
// InsideAttributeMapExpectKey.
void TKsonSyntaxChecker::ThrowBadKey(EKsonItemType itemType) const
{
    switch (StateStack_.back()) {
        case EKsonState::InsideMapFragmentExpectKey:
            THROW_ERROR_EXCEPTION("Cannot parse key of map fragment; expected string got %Qv", itemType);
        case EKsonState::InsideMapExpectKey:
            THROW_ERROR_EXCEPTION("Cannot parse key of map; expected \"string\" got %Qv", itemType);
        default:
            THROW_ERROR_EXCEPTION("Cannot parse key of attribute map; expected \"string\" got %Qv", itemType);
    }
}

void TKsonSyntaxChecker::ThrowSeveralAttributeMaps() const
{
    THROW_ERROR_EXCEPTION("Value cannot have several attribute maps");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
