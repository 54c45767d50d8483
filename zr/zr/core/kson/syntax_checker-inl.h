/*
 * Checks the order of KSON tokens with a stack of states, the top one telling what may come next
 * at the innermost open level. The caller reports each token through an On... method, which looks
 * only at the top state and either changes the stack or throws. Tables built at compile time give
 * the next state after finished values, strings and item separators. An opening token first leaves
 * the enclosing state as it must stand after the close, then puts its own state on top, so a
 * closing token has only to pop. OnEndOfStream must come last, since only it refuses a document
 * that stops too early.
 */
#ifndef SYNTAX_CHECKER_INL_H_
#error "Direct inclusion of this file is not allowed, include syntax_checker.h"
// For the sake of sane code completion.
#include "syntax_checker.h"
#endif

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

namespace NTableDetail {

// What a finished value turns each state into: the separator state of its kind, Pop for
// the document value, Invalid where no value is expected.
inline constexpr uint8_t PopState = 0xFE;
// Both markers lie above the state numbers, so the single test next < PopState picks out an
// ordinary change of state.
inline constexpr uint8_t InvalidState = 0xFF;

// The array is indexed by a state's number, so states must stay below 24. Terminated and the key,
// equality and separator states keep InvalidState.
constexpr std::array<uint8_t, 24> MakeValueDoneTable()
{
    std::array<uint8_t, 24> table{};
    // A zero left in an entry would read as the state numbered 0, a valid successor, so entries
    // not set below must hold the marker instead.
    for (auto& entry : table) {
        entry = InvalidState;
    }
    auto set = [&](EKsonState from, uint8_t to) {
        table[static_cast<uint8_t>(from)] = to;
    };
    set(EKsonState::ExpectValue, PopState);
    set(EKsonState::ExpectAttributelessValue, PopState);
    // Attributes in front of a value do not change what follows it, so both value states of a kind
    // share one successor.
    for (auto state : {EKsonState::InsideListFragmentExpectValue, EKsonState::InsideListFragmentExpectAttributelessValue}) {
        set(state, static_cast<uint8_t>(EKsonState::InsideListFragmentExpectSeparator));
    }
    for (auto state : {EKsonState::InsideMapFragmentExpectValue, EKsonState::InsideMapFragmentExpectAttributelessValue}) {
        set(state, static_cast<uint8_t>(EKsonState::InsideMapFragmentExpectSeparator));
    }
    for (auto state : {EKsonState::InsideMapExpectValue, EKsonState::InsideMapExpectAttributelessValue}) {
        set(state, static_cast<uint8_t>(EKsonState::InsideMapExpectSeparator));
    }
    for (auto state : {EKsonState::InsideAttributeMapExpectValue, EKsonState::InsideAttributeMapExpectAttributelessValue}) {
        set(state, static_cast<uint8_t>(EKsonState::InsideAttributeMapExpectSeparator));
    }
    for (auto state : {EKsonState::InsideListExpectValue, EKsonState::InsideListExpectAttributelessValue}) {
        set(state, static_cast<uint8_t>(EKsonState::InsideListExpectSeparator));
    }
    return table;
}

inline constexpr std::array<uint8_t, 24> ValueDoneTable = MakeValueDoneTable();

// What ";" turns each state into: the state after the separator, Invalid where none is
// expected.
constexpr std::array<uint8_t, 24> MakeItemSeparatorTable()
{
    std::array<uint8_t, 24> table{};
    for (auto& entry : table) {
        entry = InvalidState;
    }
    auto set = [&](EKsonState from, EKsonState to) {
        table[static_cast<uint8_t>(from)] = static_cast<uint8_t>(to);
    };
    set(EKsonState::InsideListFragmentExpectSeparator, EKsonState::InsideListFragmentExpectValue);
    set(EKsonState::InsideMapFragmentExpectSeparator, EKsonState::InsideMapFragmentExpectKey);
    set(EKsonState::InsideMapExpectSeparator, EKsonState::InsideMapExpectKey);
    set(EKsonState::InsideAttributeMapExpectSeparator, EKsonState::InsideAttributeMapExpectKey);
    set(EKsonState::InsideListExpectSeparator, EKsonState::InsideListExpectValue);
    return table;
}

inline constexpr std::array<uint8_t, 24> ItemSeparatorTable = MakeItemSeparatorTable();

// What a string turns each state into: as any finished value, and where a key is
// expected, the equality state of its kind.
constexpr std::array<uint8_t, 24> MakeStringTable()
{
    // Only key states are replaced, and these are Invalid in the finished-value table, so no
    // transition of a value is lost.
    auto table = MakeValueDoneTable();
    auto set = [&](EKsonState from, EKsonState to) {
        table[static_cast<uint8_t>(from)] = static_cast<uint8_t>(to);
    };
    set(EKsonState::InsideMapFragmentExpectKey, EKsonState::InsideMapFragmentExpectEquality);
    set(EKsonState::InsideMapExpectKey, EKsonState::InsideMapExpectEquality);
    set(EKsonState::InsideAttributeMapExpectKey, EKsonState::InsideAttributeMapExpectEquality);
    return table;
}

inline constexpr std::array<uint8_t, 24> StringTable = MakeStringTable();

// Sets the bit whose position is the state's number, so a state numbered 3 adds 8. Numbers must be
// below 32 to fit the mask.
constexpr uint32_t StateMask(std::initializer_list<EKsonState> states)
{
    uint32_t mask = 0;
    for (auto state : states) {
        mask |= uint32_t(1) << static_cast<uint8_t>(state);
    }
    return mask;
}

// A key has been read here and its "=" has not.
inline constexpr uint32_t AfterKeyStates = StateMask({
    EKsonState::InsideMapFragmentExpectEquality,
    EKsonState::InsideMapExpectEquality,
    EKsonState::InsideAttributeMapExpectEquality,
});

// These states also hold before the first item, after "[" or at the start of a list fragment, when
// no separator has been read yet.
inline constexpr uint32_t AfterListSeparatorStates = StateMask({
    EKsonState::InsideListFragmentExpectValue,
    EKsonState::InsideListExpectValue,
});

} // namespace NTableDetail

// Moves the top state past a value and returns true. Where no value may stand it returns false
// with the stack unchanged, so the caller can still report the state that refused the token.
K_FORCE_INLINE bool TKsonSyntaxChecker::TryFinishValue()
{
    auto& top = StateStack_.back();
    uint8_t next = NTableDetail::ValueDoneTable[static_cast<uint8_t>(top)];
    if (next < NTableDetail::PopState) [[likely]] {
        top = static_cast<EKsonState>(next);
        return true;
    }
    // The document's own value is finished. Popping its state uncovers Terminated, for which all
    // three tables give InvalidState, so a second value is refused.
    if (next == NTableDetail::PopState) {
        StateStack_.pop_back();
        return true;
    }
    return false;
}

// Takes a finished scalar that is not a string. In {1=2} the 1 stands where a key is expected and
// gets the bad-key error naming its type; in {a 1} the 1 stands where "=" is expected and gets the
// general error.
K_FORCE_INLINE void TKsonSyntaxChecker::OnNonStringValue(EKsonItemType itemType)
{
    if (TryFinishValue()) [[likely]] {
        return;
    }
    switch (StateStack_.back()) {
        case EKsonState::InsideMapFragmentExpectKey:
        case EKsonState::InsideMapExpectKey:
        case EKsonState::InsideAttributeMapExpectKey:
            ThrowBadKey(itemType);
        default:
            ThrowUnexpectedToken("value");
    }
}

// In {a=b} the first string moves InsideMapExpectKey to InsideMapExpectEquality, and the second
// moves InsideMapExpectValue to InsideMapExpectSeparator.
K_FORCE_INLINE void TKsonSyntaxChecker::OnStringValue()
{
    // A value finished or a key read: one look-up either way.
    auto& top = StateStack_.back();
    uint8_t next = NTableDetail::StringTable[static_cast<uint8_t>(top)];
    if (next < NTableDetail::PopState) [[likely]] {
        top = static_cast<EKsonState>(next);
        return;
    }
    if (next == NTableDetail::PopState) {
        StateStack_.pop_back();
        return;
    }
    ThrowUnexpectedToken("value");
}

// For [[1]] the outer "[" replaces ExpectValue. The inner one first moves the outer list to
// InsideListExpectSeparator and then pushes its own state, so each "]" pops to a state that
// already counts the closed list as a finished value.
inline void TKsonSyntaxChecker::OnBeginList()
{
    auto state = StateStack_.back();
    if (state == EKsonState::ExpectValue || state == EKsonState::ExpectAttributelessValue) {
        // Gives the same stack as popping the document's state and pushing the list's, in one
        // write; Terminated stays below.
        StateStack_.back() = EKsonState::InsideListExpectValue;
    } else if (TryFinishValue()) {
        StateStack_.push_back(EKsonState::InsideListExpectValue);
    } else {
        ThrowUnexpectedToken("[");
    }
    IncrementNestingLevel();
}

// Handles the enclosing state as OnBeginList does, but the new level starts at a key.
inline void TKsonSyntaxChecker::OnBeginMap()
{
    auto state = StateStack_.back();
    if (state == EKsonState::ExpectValue || state == EKsonState::ExpectAttributelessValue) {
        StateStack_.back() = EKsonState::InsideMapExpectKey;
    } else if (TryFinishValue()) {
        StateStack_.push_back(EKsonState::InsideMapExpectKey);
    } else {
        ThrowUnexpectedToken("{");
    }
    IncrementNestingLevel();
}

// Does not finish the enclosing value, only records that its attributes were given. For <a=1>5 as
// a node, ExpectValue becomes ExpectAttributelessValue, ">" returns to that state, and 5 then pops
// it.
inline void TKsonSyntaxChecker::OnBeginAttributes()
{
    auto& top = StateStack_.back();
    switch (top) {
        case EKsonState::ExpectValue:
            top = EKsonState::ExpectAttributelessValue;
            break;
        case EKsonState::InsideListFragmentExpectValue:
            top = EKsonState::InsideListFragmentExpectAttributelessValue;
            break;
        case EKsonState::InsideMapFragmentExpectValue:
            top = EKsonState::InsideMapFragmentExpectAttributelessValue;
            break;
        case EKsonState::InsideMapExpectValue:
            top = EKsonState::InsideMapExpectAttributelessValue;
            break;
        case EKsonState::InsideAttributeMapExpectValue:
            top = EKsonState::InsideAttributeMapExpectAttributelessValue;
            break;
        case EKsonState::InsideListExpectValue:
            top = EKsonState::InsideListExpectAttributelessValue;
            break;
        // An attributeless state on top means that an attribute map, even an empty one, has
        // already closed for this value, as in <><a=1>5.
        case EKsonState::ExpectAttributelessValue:
        case EKsonState::InsideListFragmentExpectAttributelessValue:
        case EKsonState::InsideMapFragmentExpectAttributelessValue:
        case EKsonState::InsideMapExpectAttributelessValue:
        case EKsonState::InsideAttributeMapExpectAttributelessValue:
        case EKsonState::InsideListExpectAttributelessValue:
            ThrowSeveralAttributeMaps();
        default:
            ThrowUnexpectedToken("<");
    }
    // The enclosing state has to be rewritten before this push, because afterwards the top is the
    // attribute map's own level.
    StateStack_.push_back(EKsonState::InsideAttributeMapExpectKey);
    IncrementNestingLevel();
}

// Accepting InsideListExpectValue admits both [] and a trailing separator, as in [1;]. Attributes
// with no value, as in [<a=1>], leave the attributeless state on top and are refused.
inline void TKsonSyntaxChecker::OnEndList()
{
    auto state = StateStack_.back();
    if (state != EKsonState::InsideListExpectValue && state != EKsonState::InsideListExpectSeparator) {
        ThrowUnexpectedToken("]");
    }
    StateStack_.pop_back();
    DecrementNestingLevel();
}

// A map closes before a key or after a whole pair, so {} and {a=1;} pass while {a} and {a=} are
// refused.
inline void TKsonSyntaxChecker::OnEndMap()
{
    auto state = StateStack_.back();
    if (state != EKsonState::InsideMapExpectKey && state != EKsonState::InsideMapExpectSeparator) {
        ThrowUnexpectedToken("}");
    }
    StateStack_.pop_back();
    DecrementNestingLevel();
}

// Pops back to the attributeless state set by OnBeginAttributes; unlike after the other closing
// tokens, the value is still to come.
inline void TKsonSyntaxChecker::OnEndAttributes()
{
    auto state = StateStack_.back();
    if (state != EKsonState::InsideAttributeMapExpectKey && state != EKsonState::InsideAttributeMapExpectSeparator) {
        ThrowUnexpectedToken(">");
    }
    StateStack_.pop_back();
    DecrementNestingLevel();
}

// A key and its value share one level, so the top state is changed in place. A second "=" meets a
// value state and is refused.
K_FORCE_INLINE void TKsonSyntaxChecker::OnKeyValueSeparator()
{
    auto& top = StateStack_.back();
    switch (top) {
        case EKsonState::InsideMapFragmentExpectEquality:
            top = EKsonState::InsideMapFragmentExpectValue;
            return;
        case EKsonState::InsideMapExpectEquality:
            top = EKsonState::InsideMapExpectValue;
            return;
        case EKsonState::InsideAttributeMapExpectEquality:
            top = EKsonState::InsideAttributeMapExpectValue;
            return;
        default:
            ThrowUnexpectedToken("=");
    }
}

K_FORCE_INLINE void TKsonSyntaxChecker::OnItemSeparator()
{
    auto& top = StateStack_.back();
    uint8_t next = NTableDetail::ItemSeparatorTable[static_cast<uint8_t>(top)];
    // ItemSeparatorTable holds no PopState, so this one test is enough. In [1;;2] the second ";"
    // meets InsideListExpectValue, which has no successor there, and is refused.
    if (next != NTableDetail::InvalidState) [[likely]] {
        top = static_cast<EKsonState>(next);
        return;
    }
    ThrowUnexpectedItemSeparator();
}

// A fragment may end empty, after an item or after a trailing separator. A node may end only at
// Terminated, so empty input fails for it.
inline void TKsonSyntaxChecker::OnEndOfStream()
{
    switch (StateStack_.back()) {
        case EKsonState::Terminated:
        case EKsonState::InsideListFragmentExpectValue:
        case EKsonState::InsideListFragmentExpectSeparator:
        case EKsonState::InsideMapFragmentExpectKey:
        case EKsonState::InsideMapFragmentExpectSeparator:
            return;
        default:
            ThrowUnexpectedToken("finish");
    }
}

// Open attribute maps count as levels too, along with lists and maps.
inline uint32_t TKsonSyntaxChecker::GetNestingLevel() const noexcept
{
    return NestingLevel_;
}

inline uint32_t TKsonSyntaxChecker::GetNestingLevelLimit() const noexcept
{
    return NestingLevelLimit_;
}

inline EKsonState TKsonSyntaxChecker::GetState() const noexcept
{
    return StateStack_.back();
}

inline bool TKsonSyntaxChecker::IsAfterKey() const noexcept
{
    return (NTableDetail::AfterKeyStates >> static_cast<uint8_t>(StateStack_.back())) & 1;
}

inline bool TKsonSyntaxChecker::IsAfterListSeparator() const noexcept
{
    return (NTableDetail::AfterListSeparatorStates >> static_cast<uint8_t>(StateStack_.back())) & 1;
}

// The level must stay below the limit: with a limit of 3, two levels may be open and the third
// opening throws. By then the caller has already changed the stack.
inline void TKsonSyntaxChecker::IncrementNestingLevel()
{
    ++NestingLevel_;
    if (NestingLevel_ >= NestingLevelLimit_) [[unlikely]] {
        ThrowDepthLimitExceeded();
    }
}

// The closing methods call this after popping a container state. Such states come only from the
// opening methods, which also increment the level, so it is above zero here.
inline void TKsonSyntaxChecker::DecrementNestingLevel()
{
    ZR_ASSERT(NestingLevel_ > 0);
    --NestingLevel_;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
