/*
 * Turns KSON bytes into events, one per call, and skips whole values on top of that sequence. Each
 * call picks the fast or slow step by the current state, takes bytes from the lexer, overwrites
 * the single stored event and sets the state that decides what may follow. A stack of open
 * constructs, with the stream itself at the bottom, checks that closings match and tells whether a
 * key or a value follows a semicolon. The skip helpers need only the event types.
 */
#include "read_ops.h"
#include "reader.h"

#include "detail/cescape.h"
#include "detail/lexer.h"

#include <util/generic/vector.h>

namespace NKsonPull::NDetail {

// The reader's state machine over the lexer. The first six states are the frequent
// ones and are served by the fast step; the rest by the slow step.
template <bool EnableLinePositionInfo>
class gen_reader_impl
{
public:
    gen_reader_impl(NKsonPull::NInput::IStream& stream, EStreamType mode)
        : lexer_(stream, Nothing())
        , mode_(mode)
    {
    }

    const TEvent& next_event()
    {
        // The numeric order of the enum carries this test: a state added at or below
        // value_without_attributes reaches fast_step, whose default branch would treat it as a
        // value.
        if (state_ <= state::value_without_attributes) [[likely]] {
            fast_step();
        } else {
            slow_step();
        }
        return event_;
    }

    const TEvent& last_event() const noexcept
    {
        return event_;
    }

private:
    // Each state says what may come next. The maybe_ states also accept a closing bracket or, at
    // the top level, the end of input; value and value_without_attributes demand a value.
    enum class state
    {
        delimiter = 0,
        maybe_value = 1,
        maybe_key = 2,
        equals = 3,
        value = 4,
        value_without_attributes = 5,
        before_begin = 6,
        before_end = 7,
        after_end = 8,
    };

    // Loops because semicolons and equals signs yield no event. For 'a=1' in a map, one call
    // returns the key and leaves state equals; the next consumes '=', goes round again in state
    // value and returns the scalar 1.
    void fast_step()
    {
        while (true) {
            uint8_t c = lexer_.get_byte();
            uint8_t cls = get_char_class(c);
            if (cls == NCharClass::none) {
                c = lexer_.skip_space_and_get_byte();
                if (c == 0) {
                    end_of_input();
                    return;
                }
                // The class must be taken again, since c is now the first byte after the space.
                cls = get_char_class(c);
            }
            bool again = false;
            switch (state_) {
                case state::delimiter:
                    again = delimiter_step(c, cls);
                    break;
                case state::maybe_key:
                    key_step(c, cls);
                    break;
                case state::equals:
                    equals_step(c);
                    again = true;
                    break;
                default:
                    value_step(c, cls);
                    break;
            }
            if (!again) {
                return;
            }
        }
    }

    void value_step(uint8_t c, uint8_t cls)
    {
        if (NCharClass::is_scalar_start(cls)) {
            if (NCharClass::is_text(cls)) {
                read_text_scalar(c, cls);
            } else {
                read_binary_scalar(cls);
            }
            state_ = state::delimiter;
            return;
        }
        lexer_.advance(1);
        if (NCharClass::is_text(cls)) {
            special_step(c, cls);
            return;
        }
        // The binary string marker.
        event_ = TEvent(TScalar(lexer_.read_binary_string()));
        state_ = state::delimiter;
    }

    // Steps over a quote or percent sign, which is only a marker, but leaves the first byte of a
    // number or unquoted string for the lexer, because it belongs to the value.
    void read_text_scalar(uint8_t c, uint8_t cls)
    {
        switch (cls) {
            case NCharClass::quote:
                lexer_.advance(1);
                event_ = TEvent(TScalar(lexer_.read_quoted_string()));
                break;
            case NCharClass::number: {
                const number n = lexer_.read_numeric();
                switch (n.type) {
                    case number::kind::float64:
                        event_ = TEvent(TScalar(n.value.as_float));
                        break;
                    case number::kind::uint64:
                        event_ = TEvent(TScalar(n.value.as_uint));
                        break;
                    case number::kind::int64:
                        event_ = TEvent(TScalar(n.value.as_int));
                        break;
                }
                break;
            }
            case NCharClass::string:
                event_ = TEvent(TScalar(lexer_.read_unquoted_string()));
                break;
            case NCharClass::percent: {
                lexer_.advance(1);
                const percent_scalar p = lexer_.read_percent_scalar();
                if (p.type == percent_scalar::kind::boolean) {
                    event_ = TEvent(TScalar(p.value.as_boolean));
                } else {
                    event_ = TEvent(TScalar(p.value.as_float));
                }
                break;
            }
            default:
                (void)c;
                lexer_.fail("Invalid kson value.");
        }
    }

    // The marker byte is always dropped. For true and false it is the whole value, so nothing more
    // is read.
    void read_binary_scalar(uint8_t cls)
    {
        lexer_.advance(1);
        switch (cls) {
            case NCharClass::binary_int64:
                event_ = TEvent(TScalar(lexer_.read_binary_int64()));
                break;
            case NCharClass::binary_double:
                event_ = TEvent(TScalar(lexer_.read_binary_double()));
                break;
            case NCharClass::binary_false:
                event_ = TEvent(TScalar(false));
                break;
            case NCharClass::binary_true:
                event_ = TEvent(TScalar(true));
                break;
            default:
                event_ = TEvent(TScalar(lexer_.read_binary_uint64()));
                break;
        }
    }

    // The byte is consumed already.
    void special_step(uint8_t c, uint8_t cls)
    {
        const auto token = static_cast<special_token>(cls >> 2);
        switch (token) {
            case special_token::hash:
                event_ = TEvent(TScalar());
                state_ = state::delimiter;
                return;
            case special_token::left_bracket:
                open(EEventType::BeginList, state::maybe_value);
                return;
            case special_token::left_brace:
                open(EEventType::BeginMap, state::maybe_key);
                return;
            default:
                break;
        }
        // Closings are considered only where a value is optional. '[]' and '[1;]' both close here,
        // while '[<a=1>]' fails below because the attributes still lack their value.
        if (state_ == state::maybe_value) {
            if (token == special_token::right_bracket) {
                close(EEventType::BeginList, EEventType::EndList);
                return;
            }
            if (token == special_token::right_brace) {
                close(EEventType::BeginMap, EEventType::EndMap);
                return;
            }
        }
        // One value takes one attribute map: in '<a=1><b=2>3' the state after the first map is
        // value_without_attributes, so the second '<' fails.
        if (token == special_token::left_angle && state_ != state::value_without_attributes) {
            open(EEventType::BeginAttributes, state::maybe_key);
            return;
        }
        lexer_.fail("Unexpected ", NCEscape::quote(static_cast<char>(c)));
    }

    // Reads a key or, since a key is optional here, the closing of the map. Either closing byte is
    // taken at face value; close rejects the one that does not match the stack, as in '{a=1;>'.
    void key_step(uint8_t c, uint8_t cls)
    {
        TStringBuf key;
        if (c == 0x01) {
            lexer_.advance(1);
            key = lexer_.read_binary_string();
        } else if (cls == NCharClass::quote) {
            lexer_.advance(1);
            key = lexer_.read_quoted_string();
        } else if (cls == NCharClass::string) {
            key = lexer_.read_unquoted_string();
        } else if (c == '}') {
            lexer_.advance(1);
            close(EEventType::BeginMap, EEventType::EndMap);
            return;
        } else if (c == '>') {
            lexer_.advance(1);
            close(EEventType::BeginAttributes, EEventType::EndAttributes);
            return;
        } else {
            lexer_.fail("Unexpected ", NCEscape::quote(static_cast<char>(c)), ", expected key string");
        }
        event_ = TEvent(EEventType::Key, TScalar(key));
        state_ = state::equals;
    }

    void equals_step(uint8_t c)
    {
        if (c != '=') {
            lexer_.fail("Unexpected ", NCEscape::quote(static_cast<char>(c)), ", expected ", NCEscape::quote('='));
        }
        lexer_.advance(1);
        // Not maybe_value: a key must have a value, so '{a=}' fails.
        state_ = state::value;
    }

    // Returns true when a semicolon was consumed and the step must run again.
    bool delimiter_step(uint8_t c, uint8_t cls)
    {
        // The open construct decides what follows. A closing may come next, so a trailing
        // semicolon is accepted, but a second semicolon in a row is not.
        if (c == ';') {
            lexer_.advance(1);
            state_ = in_map() ? state::maybe_key : state::maybe_value;
            return true;
        }
        if (!NCharClass::is_scalar_start(cls) && NCharClass::is_text(cls)) {
            lexer_.advance(1);
            switch (c) {
                case ']':
                    close(EEventType::BeginList, EEventType::EndList);
                    return false;
                case '}':
                    close(EEventType::BeginMap, EEventType::EndMap);
                    return false;
                case '>':
                    close(EEventType::BeginAttributes, EEventType::EndAttributes);
                    return false;
            }
        }
        lexer_.fail("Unexpected ", NCEscape::quote(static_cast<char>(c)), ", expected one of ", NCEscape::quote(';'),
            ", ", NCEscape::quote(']'), ", ", NCEscape::quote('}'), ", ", NCEscape::quote('>'));
    }

    // Needs a non-empty stack, which holds in state delimiter because BeginStream stays at the
    // bottom until EndStream. The top level counts as a map only for MapFragment.
    bool in_map() const noexcept
    {
        const EEventType top = stack_.back();
        return top == EEventType::BeginMap || top == EEventType::BeginAttributes || (top == EEventType::BeginStream && mode_ == EStreamType::MapFragment);
    }

    void open(EEventType kind, state next)
    {
        stack_.push_back(kind);
        event_ = TEvent(kind);
        state_ = next;
    }

    void close(EEventType opening, EEventType closing)
    {
        if (stack_.empty()) {
            lexer_.fail("Unpaired events: expected opening '", opening, "' for '", closing,
                "', but event stack is empty");
        }
        // Checked before the pop: '[1}' asks for BeginMap, finds BeginList on top and fails with
        // the stack unchanged.
        if (stack_.back() != opening) {
            lexer_.fail("Unpaired events: expected opening '", opening, "' for '", closing, "', but '",
                stack_.back(), "' is found.");
        }
        stack_.pop_back();
        event_ = TEvent(closing);
        switch (opening) {
            case EEventType::BeginStream:
                state_ = state::after_end;
                break;
            case EEventType::BeginAttributes:
                state_ = state::value_without_attributes;
                break;
            default:
                state_ = state::delimiter;
                break;
        }
        // In Node mode, a list or map that closes down to the bare BeginStream ends the node. For
        // '{a=1}' the pop leaves size 1, and before_end then accepts only space up to the end. The
        // state test keeps out a top-level attribute map, whose value is still to come.
        if (mode_ == EStreamType::Node && stack_.size() == 1 && state_ == state::delimiter) {
            state_ = state::before_end;
        }
    }

    // Input may not end where a value or '=' is owed. In the other states close still compares the
    // stack top with BeginStream, so '[1' arrives in state delimiter and fails on the open list.
    void end_of_input()
    {
        switch (state_) {
            case state::delimiter:
            case state::maybe_value:
            case state::maybe_key:
            case state::before_end:
                close(EEventType::BeginStream, EEventType::EndStream);
                return;
            default:
                lexer_.fail("Unexpected end of stream");
        }
    }

    void slow_step()
    {
        switch (state_) {
            case state::before_begin:
                // No input is read for BeginStream. Node starts in state value, so empty input
                // fails on the next call, while an empty fragment goes on to EndStream.
                stack_.push_back(EEventType::BeginStream);
                event_ = TEvent(EEventType::BeginStream);
                state_ = mode_ == EStreamType::Node      ? state::value
                    : mode_ == EStreamType::ListFragment ? state::maybe_value
                                                         : state::maybe_key;
                return;
            case state::before_end: {
                const uint8_t c = lexer_.skip_space_and_get_byte();
                if (c != 0) {
                    lexer_.fail("Expected stream end, but found ", NCEscape::quote(static_cast<char>(c)));
                }
                end_of_input();
                return;
            }
            // A call after EndStream ends up here and fails; EndStream is not repeated.
            default:
                lexer_.fail("Attempted read past stream end");
        }
    }

    lexer_base<EnableLinePositionInfo> lexer_;
    state state_ = state::before_begin;
    TEvent event_{EEventType::BeginStream};
    // Opening events not yet closed, outermost first. Nesting grows this vector, not the call
    // stack.
    TVector<EEventType> stack_;
    EStreamType mode_;
};

class reader_impl : public gen_reader_impl<false>
{
    using gen_reader_impl::gen_reader_impl;
};

} // namespace NKsonPull::NDetail

namespace NKsonPull {

// The argument is already moved from when Impl_ is built, so *Stream_ is used; this relies on
// Stream_ being declared before Impl_.
TReader::TReader(THolder<NInput::IStream> stream, EStreamType mode)
    : Stream_(std::move(stream))
    , Impl_(MakeHolder<NDetail::reader_impl>(*Stream_, mode))
{
}

// The holders change hands but the heap objects stay put, so the implementation's reference to the
// stream survives a move.
TReader::TReader(TReader&&) noexcept = default;

// The implementation refers to the stream: it goes first (members die in reverse order).
TReader::~TReader() = default;

const TEvent& TReader::NextEvent()
{
    return Impl_->next_event();
}

const TEvent& TReader::LastEvent() const noexcept
{
    return Impl_->last_event();
}

namespace NReadOps {

void Expect(const TEvent& event, EEventType type)
{
    if (event.Type() != type) {
        kthrow TExpectationFailure() << "expected " << type << ", got " << event;
    }
}

// The next event must begin a value. On a fresh reader it is BeginStream, and at the end of a list
// it is EndList; both are consumed and then make the skip throw.
void SkipValue(TReader& reader)
{
    const TEvent& event = reader.NextEvent();
    SkipCurrentValue(event, reader);
}

// For '<a=1>[2;3]' the depth is 1 at BeginAttributes, 0 at EndAttributes, 1 at BeginList and 0 at
// EndList, where it returns. An event that belongs to the reader is overwritten by the first read
// inside, so callers must not use it afterwards as the value's beginning.
void SkipCurrentValue(const TEvent& event, TReader& reader)
{
    // The reader pairs every opening with its closing, so counting the open
    // constructs is enough to find the value's end; after an attribute map the
    // value it belongs to follows at the same depth.
    const TEvent* current = &event;
    size_t depth = 0;
    while (true) {
        switch (current->Type()) {
            case EEventType::Scalar:
                if (depth == 0) {
                    return;
                }
                break;
            case EEventType::BeginList:
            case EEventType::BeginMap:
            case EEventType::BeginAttributes:
                // The 1024th open construct passes and the 1025th throws. The reader is then left
                // inside the value, not after it.
                if (++depth > MaxSkipDepth) {
                    throw kexception() << "value nested deeper than " << MaxSkipDepth << " levels cannot be skipped";
                }
                break;
            case EEventType::EndList:
            case EEventType::EndMap:
                if (depth == 0) {
                    throw kexception() << "Unexpected event: " << *current;
                }
                // Returns without reading on, so the caller's next NextEvent gives what follows
                // the value.
                if (--depth == 0) {
                    return;
                }
                break;
            case EEventType::EndAttributes:
                if (depth == 0) {
                    throw kexception() << "Unexpected event: " << *current;
                }
                // Zero does not end the skip here, because the value that owns the attributes
                // comes next.
                --depth;
                break;
            case EEventType::Key:
                if (depth == 0) {
                    throw kexception() << "Unexpected event: " << *current;
                }
                break;
            default:
                throw kexception() << "Unexpected event: " << *current;
        }
        current = &reader.NextEvent();
    }
}

} // namespace NReadOps
} // namespace NKsonPull
