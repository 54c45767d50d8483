#pragma once

// TKsonSyntaxChecker: decides token by token whether a sequence of KSON tokens forms a
// valid node, list fragment or map fragment, and counts the open lists, maps and
// attribute maps against a nesting limit. It only changes its state or throws
// TErrorException. The pull parser and the checked token writer each own one; a checker
// is used by one thread at a time.

#include "pull_parser_item.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/string/enum.h>

#include <util/generic/strbuf.h>
#include <util/system/compiler.h>

#include <array>
#include <cstdint>
#include <initializer_list>

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM_WITH_UNDERLYING_TYPE(EKsonState, uint8_t,
    (Terminated)(ExpectValue)(ExpectAttributelessValue)(InsideListFragmentExpectAttributelessValue)(InsideListFragmentExpectValue)(InsideListFragmentExpectSeparator)(InsideMapFragmentExpectKey)(InsideMapFragmentExpectEquality)(InsideMapFragmentExpectAttributelessValue)(InsideMapFragmentExpectValue)(InsideMapFragmentExpectSeparator)(InsideMapExpectKey)(InsideMapExpectEquality)(InsideMapExpectAttributelessValue)(InsideMapExpectValue)(InsideMapExpectSeparator)(InsideAttributeMapExpectKey)(InsideAttributeMapExpectEquality)(InsideAttributeMapExpectAttributelessValue)(InsideAttributeMapExpectValue)(InsideAttributeMapExpectSeparator)(InsideListExpectAttributelessValue)(InsideListExpectValue)(InsideListExpectSeparator));

////////////////////////////////////////////////////////////////////////////////

class TKsonSyntaxChecker
{
public:
    TKsonSyntaxChecker(EKsonType type, int nestingLevelLimit);

    void OnNonStringValue(EKsonItemType itemType);
    void OnStringValue();
    void OnBeginList();
    void OnEndList();
    void OnBeginMap();
    void OnEndMap();
    void OnBeginAttributes();
    void OnEndAttributes();
    void OnKeyValueSeparator();
    void OnItemSeparator();
    void OnEndOfStream();

    uint32_t GetNestingLevel() const noexcept;
    uint32_t GetNestingLevelLimit() const noexcept;
    EKsonState GetState() const noexcept;
    // The string just checked was a key.
    bool IsAfterKey() const noexcept;
    // The ";" just checked separated the items of a list or list fragment.
    bool IsAfterListSeparator() const noexcept;

    static TStringBuf StateExpectationString(EKsonState state);

private:
    TCompactVector<EKsonState, 16> StateStack_;
    uint32_t NestingLevel_ = 0;
    uint32_t NestingLevelLimit_;

    void IncrementNestingLevel();
    void DecrementNestingLevel();
    // Runs the value-done step on a value state: the document value pops, a value
    // inside a fragment or container moves on to the separator state of its kind.
    // Returns false when the top is not a value state.
    bool TryFinishValue();

    [[noreturn]] void ThrowUnexpectedToken(TStringBuf token, TStringBuf details = {}) const;
    [[noreturn]] void ThrowUnexpectedItemSeparator() const;
    [[noreturn]] void ThrowDepthLimitExceeded() const;
    [[noreturn]] void ThrowBadKey(EKsonItemType itemType) const;
    [[noreturn]] void ThrowSeveralAttributeMaps() const;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail

#define SYNTAX_CHECKER_INL_H_
#include "syntax_checker-inl.h"
#undef SYNTAX_CHECKER_INL_H_
