#include "json_generator.h"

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
            if (p == end || (*p >> 6) != 0x2) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

////////////////////////////////////////////////////////////////////////////////

TJsonGenerator::TJsonGenerator(bool beautify)
    : Beautify_(beautify)
{
    State_[0] = EState::Start;
}

TStringBuf TJsonGenerator::GetBuffer() const
{
    return Buffer_;
}

void TJsonGenerator::Clear()
{
    Buffer_.clear();
}

void TJsonGenerator::Reset()
{
    Depth_ = 0;
    State_[0] = EState::Start;
}

void TJsonGenerator::WriteIndent()
{
    if (Beautify_ && State_[Depth_] != EState::MapValue) {
        for (int level = 0; level < Depth_; ++level) {
            Buffer_.append("    ");
        }
    }
}

// The checks and separators ahead of a token.
EJsonGeneratorStatus TJsonGenerator::BeginValue(bool isString)
{
    auto state = State_[Depth_];
    if (state == EState::Error) {
        return EJsonGeneratorStatus::InErrorState;
    }
    if (state == EState::Complete) {
        return EJsonGeneratorStatus::GenerationComplete;
    }
    if (!isString && (state == EState::MapKey || state == EState::MapStart)) {
        return EJsonGeneratorStatus::KeysMustBeStrings;
    }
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

// The state after a token that completes a value (or a key).
void TJsonGenerator::EndValue()
{
    auto& state = State_[Depth_];
    switch (state) {
        case EState::Start:
            state = EState::Complete;
            break;
        case EState::MapStart:
        case EState::MapKey:
            state = EState::MapValue;
            break;
        case EState::ArrayStart:
            state = EState::InArray;
            break;
        case EState::MapValue:
            state = EState::MapKey;
            break;
        default:
            break;
    }
    if (Beautify_ && State_[Depth_] == EState::Complete) {
        Buffer_.push_back('\n');
    }
}

EJsonGeneratorStatus TJsonGenerator::String(TStringBuf value)
{
    if (!IsStructurallyValidUtf8(value)) {
        return EJsonGeneratorStatus::InvalidString;
    }
    if (auto status = BeginValue(/*isString*/ true); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    static const char HexDigits[] = "0123456789ABCDEF";
    Buffer_.push_back('"');
    const char* runBegin = value.data();
    const char* end = value.data() + value.size();
    for (const char* p = runBegin; p < end; ++p) {
        auto ch = static_cast<unsigned char>(*p);
        const char* escape = nullptr;
        switch (ch) {
            case '\r':
                escape = "\\r";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '"':
                escape = "\\\"";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\t':
                escape = "\\t";
                break;
            default:
                if (ch >= 0x20) {
                    continue;
                }
                break;
        }
        Buffer_.append(runBegin, p);
        if (escape) {
            Buffer_.append(escape);
        } else {
            char unicode[] = {'\\', 'u', '0', '0', HexDigits[ch >> 4], HexDigits[ch & 0xF]};
            Buffer_.append(unicode, sizeof(unicode));
        }
        runBegin = p + 1;
    }
    Buffer_.append(runBegin, end);
    Buffer_.push_back('"');
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Integer(int64_t value)
{
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    Buffer_.append(buffer, result.ptr);
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::UnsignedInteger(uint64_t value)
{
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    Buffer_.append(buffer, result.ptr);
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Double(double value)
{
    auto state = State_[Depth_];
    if (state == EState::Error) {
        return EJsonGeneratorStatus::InErrorState;
    }
    if (state == EState::Complete) {
        return EJsonGeneratorStatus::GenerationComplete;
    }
    if (state == EState::MapKey || state == EState::MapStart) {
        return EJsonGeneratorStatus::KeysMustBeStrings;
    }
    if (std::isnan(value)) {
        return EJsonGeneratorStatus::InvalidNumber;
    }
    BeginValue(/*isString*/ false);
    // "%.20g" of the C locale; infinities come out as inf and -inf.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 20);
    size_t length = result.ptr - buffer;
    if (std::strspn(buffer, "0123456789-") >= length) {
        buffer[length++] = '.';
        buffer[length++] = '0';
    }
    Buffer_.append(buffer, length);
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Bool(bool value)
{
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    Buffer_.append(value ? "true" : "false");
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Null()
{
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    Buffer_.append("null");
    EndValue();
    return EJsonGeneratorStatus::Ok;
}

EJsonGeneratorStatus TJsonGenerator::Open(char bracket, EState state)
{
    if (auto status = BeginValue(/*isString*/ false); status != EJsonGeneratorStatus::Ok) {
        return status;
    }
    if (++Depth_ >= MaxDepth) {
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
    if (state == EState::Complete || Depth_ == 0) {
        return EJsonGeneratorStatus::GenerationComplete;
    }
    --Depth_;
    if (Beautify_) {
        Buffer_.push_back('\n');
    }
    // The container is a value of its parent.
    auto& parent = State_[Depth_];
    switch (parent) {
        case EState::Start:
            parent = EState::Complete;
            break;
        case EState::MapStart:
        case EState::MapKey:
            parent = EState::MapValue;
            break;
        case EState::ArrayStart:
            parent = EState::InArray;
            break;
        case EState::MapValue:
            parent = EState::MapKey;
            break;
        default:
            break;
    }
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
