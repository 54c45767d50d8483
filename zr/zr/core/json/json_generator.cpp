/*
 * Writes JSON text into a growing buffer, token by token, and guards its structure with one state
 * per open nesting level. A token first passes BeginValue, which checks the state and writes any
 * separator and indent, then adds its text, and then EndValue moves the state on. Containers split
 * this: Open starts a new level, and Close advances the parent. Misuse is reported by a returned
 * status, not by an exception, so callers have to look at the result. Clear empties the text and
 * Reset restarts the structure; neither does the work of the other.
 */
#include "json_generator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

bool IsStructurallyValidUtf8(TStringBuf value)
{
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = p + value.size();
    while (p < end) {
        unsigned char ch = *p++;
        if (ch < 0x80) {
            continue;
        }
        int continuations;
        if ((ch >> 5) == 0x6) {
            continuations = 1;
        } else if ((ch >> 4) == 0xE) {
            continuations = 2;
        } else if ((ch >> 3) == 0x1E) {
            continuations = 3;
        } else {
            return false;
        }
        for (; continuations > 0; --continuations) {
            // The end test must come first, or a cut-off sequence would be read past the end.
            if (p == end || (*p >> 6) != 0x2) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

namespace {

// The two-character escape of a byte, when it has one.
TStringBuf ShortEscape(unsigned char ch)
{
    switch (ch) {
        case '\r': return "\\r";
        case '\n': return "\\n";
        case '\\': return "\\\\";
        case '"': return "\\\"";
        case '\f': return "\\f";
        case '\b': return "\\b";
        case '\t': return "\\t";
        default: return {};
    }
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TJsonGenerator::TJsonGenerator(bool beautify)
    : Beautify_(beautify)
{
    State_[0] = EState::Start;
}

// Doubling keeps repeated appends cheap, and the other two bounds cover a large append and the
// first one. With 250 of 256 bytes used, 10 more give a capacity of 512, but 1000 more give 1250.
void TJsonGenerator::TBuffer::Grow(size_t extra)
{
    size_t capacity = std::max<size_t>({Capacity_ * 2, Size_ + extra, 256});
    auto data = std::make_unique<char[]>(capacity);
    // Before the first allocation there is nothing to copy.
    if (Size_ > 0) {
        std::memcpy(data.get(), Data_.get(), Size_);
    }
    Data_ = std::move(data);
    Capacity_ = capacity;
}

// This is a view and not a copy. Grow replaces the storage, so take the view again after further
// writing.
TStringBuf TJsonGenerator::GetBuffer() const
{
    return Buffer_.View();
}

// Leaves depth and states alone, so text can be drained in the middle of a value and generation
// goes on.
void TJsonGenerator::Clear()
{
    Buffer_.clear();
}

void TJsonGenerator::Reset()
{
    // Resetting level 0 is enough, since Open sets the state of each deeper level as it enters it.
    Depth_ = 0;
    State_[0] = EState::Start;
}

void TJsonGenerator::WriteIndent()
{
    // A map value follows its key on the same line, so it gets no indent.
    if (Beautify_ && State_[Depth_] != EState::MapValue) {
        for (int level = 0; level < Depth_; ++level) {
            Buffer_.append("    ");
        }
    }
}

EJsonGeneratorStatus TJsonGenerator::CheckState(bool isString) const
{
    auto state = State_[Depth_];
    if (state == EState::Error) {
        return EJsonGeneratorStatus::InErrorState;
    }
    if (state == EState::Complete) {
        return EJsonGeneratorStatus::GenerationComplete;
    }
    // MapStart and MapKey are the places where a key is due, so only a string fits there.
    if (!isString && (state == EState::MapKey || state == EState::MapStart)) {
        return EJsonGeneratorStatus::KeysMustBeStrings;
    }
    return EJsonGeneratorStatus::Ok;
}

// The checks and separators ahead of a token.
EJsonGeneratorStatus TJsonGenerator::BeginValue(bool isString)
{
    if (auto status = CheckState(isString); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    auto state = State_[Depth_];
    // MapStart and ArrayStart get no comma because nothing precedes the first item. For
    // {"a":1,"b":2} the level goes from MapStart to MapValue after "a" and to MapKey after 1, so
    // the comma is written ahead of "b".
    if (state == EState::MapKey || state == EState::InArray) {
        Buffer_.push_back(',');
        if (Beautify_) {
            Buffer_.push_back('\n');
        }
    } else if (state == EState::MapValue) {
        Buffer_.push_back(':');
        if (Beautify_) {
            Buffer_.push_back(' ');
        }
    }
    WriteIndent();
    return EJsonGeneratorStatus::Ok;
}

// The state of a level after a value (or a key) has been written at it.
void TJsonGenerator::AdvanceState(EState* state)
{
    switch (*state) {
        case EState::Start:
            *state = EState::Complete;
            break;
        case EState::MapStart:
        case EState::MapKey:
            *state = EState::MapValue;
            break;
        case EState::ArrayStart:
            *state = EState::InArray;
            break;
        case EState::MapValue:
            *state = EState::MapKey;
            break;
        // InArray stays as it is: the array accepts more items until it is closed.
        default:
            break;
    }
}

void TJsonGenerator::EndValue()
{
    AdvanceState(&State_[Depth_]);
    // Complete is reached only from Start, thus at the top level, so the newline ends the whole
    // document.
    if (Beautify_ && State_[Depth_] == EState::Complete) {
        Buffer_.push_back('\n');
    }
}

EJsonGeneratorStatus TJsonGenerator::WriteAtom(TStringBuf text)
{
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    Buffer_.append(text.data(), text.size());
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::String(TStringBuf value)
{
    // One pass escapes and checks the UTF-8 structure; a string found invalid is taken
    // back whole, so nothing of it (not even a separator) stays in the buffer.
    auto rollbackSize = Buffer_.size();
    if (auto status = BeginValue(/*isString*/ true); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    static const char HexDigits[] = "0123456789ABCDEF";
    Buffer_.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto* end = p + value.size();
    const auto* runBegin = p;
    // Copies the bytes since runBegin unchanged. Gathering them into runs avoids an append for
    // each character.
    auto flush = [&](const unsigned char* runEnd) {
        Buffer_.append(reinterpret_cast<const char*>(runBegin), runEnd - runBegin);
    };
    while (p < end) {
        unsigned char ch = *p;
        if (ch >= 0x20 && ch != '"' && ch != '\\' && ch < 0x80) {
            ++p;
            continue;
        }
        // Applies the same lead and continuation tests as IsStructurallyValidUtf8. A good sequence
        // stays in the current run and is copied as it is, not escaped.
        if (ch >= 0x80) {
            int continuations;
            if ((ch >> 5) == 0x6) {
                continuations = 1;
            } else if ((ch >> 4) == 0xE) {
                continuations = 2;
            } else if ((ch >> 3) == 0x1E) {
                continuations = 3;
            } else {
                // EndValue has not run, so the state is also as before, and the caller can write
                // another string in this place.
                Buffer_.resize(rollbackSize);
                return EJsonGeneratorStatus::InvalidString;
            }
            ++p;
            for (; continuations > 0; --continuations, ++p) {
                if (p == end || (*p >> 6) != 0x2) {
                    Buffer_.resize(rollbackSize);
                    return EJsonGeneratorStatus::InvalidString;
                }
            }
            continue;
        }
        flush(p);
        if (auto escape = ShortEscape(ch); !escape.empty()) {
            Buffer_.append(escape.data(), escape.size());
        } else {
            char unicode[] = {'\\', 'u', '0', '0', HexDigits[ch >> 4], HexDigits[ch & 0xF]};
            Buffer_.append(unicode, sizeof(unicode));
        }
        ++p;
        runBegin = p;
    }
    flush(end);
    Buffer_.push_back('"');
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Integer(int64_t value)
{
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return WriteAtom(TStringBuf(buffer, result.ptr));
}

EJsonGeneratorStatus TJsonGenerator::UnsignedInteger(uint64_t value)
{
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return WriteAtom(TStringBuf(buffer, result.ptr));
}

// NaN is refused before anything is written, so buffer and state stay as they were.
EJsonGeneratorStatus TJsonGenerator::Double(double value)
{
    if (std::isnan(value)) {
        // The state's own complaint comes first.
        auto status = CheckState(/*isString*/ false);
        return status == EJsonGeneratorStatus::Ok ? EJsonGeneratorStatus::InvalidNumber : status;
    }
    // "%.20g" of the C locale; infinities come out as inf and -inf.
    char buffer[64];
    // Twenty significant digits show the stored binary value closely: 0.5 stays 0.5, while 0.1
    // gives 0.10000000000000000555.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 20);
    size_t length = result.ptr - buffer;
    if (std::strspn(buffer, "0123456789-") >= length) {
        buffer[length++] = '.';
        buffer[length++] = '0';
    }
    return WriteAtom(TStringBuf(buffer, length));
}

EJsonGeneratorStatus TJsonGenerator::Bool(bool value)
{
    return WriteAtom(value ? "true" : "false");
}

EJsonGeneratorStatus TJsonGenerator::Null()
{
    return WriteAtom("null");
}

EJsonGeneratorStatus TJsonGenerator::Open(char bracket, EState state)
{
    // Separator and indent belong to the parent level, so this runs before Depth_ grows. The
    // parent's state is not advanced until Close.
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    // The level past the limit is entered and marked as Error, so State_ must have an element at
    // MaxDepth + 1. Depth_ stays there, and later tokens and closes return InErrorState until
    // Reset.
    if (++Depth_ > MaxDepth) {
        State_[Depth_] = EState::Error;
        return EJsonGeneratorStatus::MaxDepthExceeded;
    }
    State_[Depth_] = state;
    Buffer_.push_back(bracket);
    if (Beautify_) {
        Buffer_.push_back('\n');
    }
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Close(char bracket)
{
    auto state = State_[Depth_];
    if (state == EState::Error) {
        return EJsonGeneratorStatus::InErrorState;
    }
    // At depth 0 there is no open container to close.
    if (state == EState::Complete || Depth_ == 0) {
        return EJsonGeneratorStatus::GenerationComplete;
    }
    --Depth_;
    if (Beautify_) {
        Buffer_.push_back('\n');
    }
    // The container is a value of its parent.
    auto& parent = State_[Depth_];
    // Must come before WriteIndent. A parent still in MapValue would suppress the indent, and the
    // closing bracket would start at the left edge.
    AdvanceState(&parent);
    WriteIndent();
    Buffer_.push_back(bracket);
    if (Beautify_ && parent == EState::Complete) {
        Buffer_.push_back('\n');
    }
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::MapOpen()
{
    return Open('{', EState::MapStart);
}

EJsonGeneratorStatus TJsonGenerator::MapClose()
{
    return Close('}');
}

EJsonGeneratorStatus TJsonGenerator::ArrayOpen()
{
    return Open('[', EState::ArrayStart);
}

EJsonGeneratorStatus TJsonGenerator::ArrayClose()
{
    return Close(']');
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
