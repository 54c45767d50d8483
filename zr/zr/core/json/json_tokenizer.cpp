/*
 * Turns JSON text that arrives in chunks of any size into calls on a callbacks object. DoParse
 * drives it: StateStack_ holds the grammar state, one entry for the top level and one for each
 * open array or object, and decides what each token may mean. Tokens that lie whole in the chunk
 * go through TryFastSteps; the rest go through Lex and Continue, whose position inside a token is
 * kept in members, so that the next chunk resumes there, and Report converts scalars. Parse takes
 * the chunks in order, then CompleteParse ends the input. An error replaces the top state and
 * makes later calls fail too.
 */
#include "json_tokenizer.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/kson/detail.h>

#include <emmintrin.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

namespace {

// LiteralIndex_ selects from this array, and the order matters: Lex takes index 0 for the value
// true, and Continue takes index 2 for Null and the others for Bool.
constexpr const char* Literals[] = {"true", "false", "null"};

// The bytes that end a plain run inside a string: the quote, the backslash, control
// characters and every byte of a multi-byte sequence.
constexpr auto StringSpecial = [] {
    // Indexed by the byte as unsigned char; a plain char of 0x80 and above may be negative and
    // would index outside the table.
    std::array<bool, 256> table{};
    for (int ch = 0; ch < 256; ++ch) {
        table[ch] = ch < 0x20 || ch == '"' || ch == '\\' || ch >= 0x80;
    }
    return table;
}();

// The first byte of [p, end) that ends a plain run (StringSpecial), or end; sixteen bytes
// at a time.
const char* FindStringSpecial(const char* p, const char* end)
{
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // A full load needs sixteen bytes before end; a shorter tail goes through the table below, so
    // nothing past end is read. The vector test and the table must name the same set of bytes, or
    // the answer would depend on where a byte falls in the text.
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed bytes, those of 0x80 and above fall below 0x20 too.
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmplt_epi8(bytes, space));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first special byte: a
        // quote at 5 and a backslash at 9 give 0x220, and the count of trailing zeros is 5. The
        // count is undefined for zero, hence the test first.
        if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special))) {
            return p + __builtin_ctz(mask);
        }
        p += 16;
    }
    while (p < end && !StringSpecial[static_cast<unsigned char>(*p)]) {
        ++p;
    }
    return p;
}

bool IsDigit(char ch)
{
    return ch >= '0' && ch <= '9';
}

bool IsHexDigit(char ch)
{
    return IsDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Takes only what IsHexDigit accepts. Setting bit 0x20 folds upper case to lower: 'B' (0x42)
// becomes 'b' (0x62), which gives 11.
int HexValue(char ch)
{
    if (IsDigit(ch)) {
        return ch - '0';
    }
    return (ch | 0x20) - 'a' + 10;
}

// Wider than the four blanks of the JSON grammar: vertical tab and form feed pass too.
// CompleteParse counts on ' ' being skipped here.
bool IsSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Appends the shortest UTF-8 form of the code point: U+00E9 becomes C3 A9 (0xE9 >> 6 is 3, and
// 0xE9 & 0x3F is 0x29). Surrogates are not checked here; DecodeString sorts them out before it
// calls. Its largest result is U+10FFFF, so it does not reach the '?' branch.
void AppendUtf8(std::string* buffer, uint32_t codepoint)
{
    if (codepoint < 0x80) {
        buffer->push_back(static_cast<char>(codepoint));
    } else if (codepoint < 0x800) {
        buffer->push_back(static_cast<char>(0xC0 | (codepoint >> 6)));
        buffer->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    } else if (codepoint < 0x10000) {
        buffer->push_back(static_cast<char>(0xE0 | (codepoint >> 12)));
        buffer->push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
        buffer->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    } else if (codepoint < 0x200000) {
        buffer->push_back(static_cast<char>(0xF0 | (codepoint >> 18)));
        buffer->push_back(static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F)));
        buffer->push_back(static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F)));
        buffer->push_back(static_cast<char>(0x80 | (codepoint & 0x3F)));
    } else {
        buffer->push_back('?');
    }
}

// Numbers are read as JSON writes them, whatever the process locale says.
locale_t GetCLocale()
{
    // Created on the first call and kept for the life of the process, so that numbers do not pay
    // for a new locale each time.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TJsonTokenizer::TJsonTokenizer(TJsonCallbacks* callbacks, int nestingLimit)
    : Callbacks_(callbacks)
    , NestingLimit_(nestingLimit)
    , NestingLimitMessage_("nesting of arrays and objects deeper than " + std::to_string(nestingLimit) + " levels")
{
    // The bottom entry is the state of the top level and is not popped: each pop matches a push
    // made for an opening bracket. The stack's size is therefore the number of open containers
    // plus one.
    StateStack_.push_back(EState::Start);
}

// Options are bits of Flags_, read as the parse goes on.
void TJsonTokenizer::SetOption(EJsonTokenizerOption option, bool enabled)
{
    if (enabled) {
        Flags_ |= option;
    } else {
        Flags_ &= ~static_cast<unsigned>(option);
    }
}

// Zero means no limit. The limit is in bytes and covers the token and decode buffers together, not
// the text passed in.
void TJsonTokenizer::SetMemoryLimit(uint64_t limit)
{
    MemoryLimit_ = limit;
}

// The memory check runs only between chunks, so the buffers may pass the limit while one chunk is
// being read. It reports through the state stack, which is why the top state is looked at again
// after an Ok.
EJsonTokenizerStatus TJsonTokenizer::Parse(TStringBuf chunk)
{
    auto status = DoParse(chunk.data(), chunk.size());
    if (status == EJsonTokenizerStatus::Ok) {
        CheckMemory();
        if (StateStack_.back() == EState::ParseError) {
            return EJsonTokenizerStatus::Error;
        }
    }
    return status;
}

// Call it after the last chunk. A number at the very end of the input is reported only here,
// because until then more digits could follow: for the input "12" the callback for 12 comes from
// this call.
EJsonTokenizerStatus TJsonTokenizer::CompleteParse()
{
    // A blank ends whatever number the input ended with, as it would in the text.
    auto status = DoParse(" ", 1);
    // Tokens cut elsewhere than in the plain part of a string fail on the blank itself: "tru" gets
    // a wrong letter, "1." lacks its digit, and an escape or a multi-byte sequence meets a byte it
    // cannot take.
    if (status != EJsonTokenizerStatus::Ok) {
        return status;
    }
    // Only a string takes that blank in: one still open here was cut by the end of the
    // input, after the value or inside it.
    if (LexState_ != ELexState::None) {
        // The value was complete and a quote opened after it. DoParse saw that token only as
        // unfinished, so it could not yet call it garbage.
        if (StateStack_.back() == EState::ParseComplete) {
            if (!(Flags_ & AllowTrailingGarbage)) {
                SetParseError("trailing garbage");
                return EJsonTokenizerStatus::Error;
            }
            return EJsonTokenizerStatus::Ok;
        }
        if (!(Flags_ & AllowPartialValues)) {
            SetParseError("premature EOF");
            return EJsonTokenizerStatus::Error;
        }
        return EJsonTokenizerStatus::Ok;
    }
    switch (StateStack_.back()) {
        case EState::ParseError:
        case EState::LexicalError:
            return EJsonTokenizerStatus::Error;
        case EState::GotValue:
        case EState::ParseComplete:
            return EJsonTokenizerStatus::Ok;
        // An array or object is still open, or there was no value at all: empty input leaves the
        // state at Start and is a premature end unless partial values are allowed.
        default:
            if (!(Flags_ & AllowPartialValues)) {
                SetParseError("premature EOF");
                return EJsonTokenizerStatus::Error;
            }
            return EJsonTokenizerStatus::Ok;
    }
}

// Counts what the buffers have reserved, not what they hold now, so one long string still counts
// after its token is done.
void TJsonTokenizer::CheckMemory()
{
    if (MemoryLimit_ != 0 && TokenBuffer_.capacity() + DecodeBuffer_.capacity() > MemoryLimit_) {
        SetParseError("Out of memory (this is typically caused by an inefficient representation of strings in JSON)");
    }
}

// Keeps the pointer, not a copy, so the message must outlive the tokenizer's use of it: callers
// pass literals or the member NestingLimitMessage_. Overwriting the top state makes the error
// last, since DoParse looks at that state before it reads anything.
void TJsonTokenizer::SetParseError(const char* message)
{
    StateStack_.back() = EState::ParseError;
    ParseError_ = message;
}

// The caller first moves the current top to the state that follows a value; the pop at the closing
// bracket then uncovers it, and the whole container counts as one value read.
void TJsonTokenizer::PushState(EState state)
{
    StateStack_.push_back(state);
}

////////////////////////////////////////////////////////////////////////////////

TJsonTokenizer::EToken TJsonTokenizer::LexError(ELexError error)
{
    // Only remembers the kind of error and closes the token. DoParse puts the error on the state
    // stack, as LexicalError, or as trailing garbage when the value was already complete.
    LexError_ = error;
    LexState_ = ELexState::None;
    return EToken::Error;
}

// Skips blanks and reads one token. Eof means that the chunk ended first, be it between tokens or
// inside one. The text still has a string's quotes, and points into the chunk or, for a token that
// spans chunks, into TokenBuffer_; it holds only until the next token is read.
TJsonTokenizer::EToken TJsonTokenizer::Lex(const char* /*begin*/, const char* end, const char** position, TStringBuf* text, bool* value)
{
    const char* p = *position;

    if (LexState_ != ELexState::None) {
        // A token begun in an earlier chunk: its bytes so far are in the token buffer.
        const char* chunkBegin = p;
        // The bytes consumed are appended whatever the outcome, as a token may span more than two
        // chunks. With the chunks "ab and cd" (quotes included), the buffer holds "ab, takes cd"
        // and gives the whole "abcd".
        auto token = Continue(end, &p);
        TokenBuffer_.append(chunkBegin, p);
        *position = p;
        if (token == EToken::Eof || token == EToken::Error) {
            return token;
        }
        *text = TokenBuffer_;
        // Kept for the common end of the method, which works out the value of a boolean from it.
        LastToken_ = token;
    } else {
        // The buffer is emptied when the next token begins and not when the last one ended,
        // because the text handed out then still pointed into it.
        if (Buffering_) {
            TokenBuffer_.clear();
            Buffering_ = false;
        }
        while (p < end && IsSpace(*p)) {
            ++p;
        }
        if (p == end) {
            *position = p;
            return EToken::Eof;
        }

        const char* tokenBegin = p;
        char ch = *p;
        // Eof stands here for "not a single-character token"; such a token sets it to something
        // else, and the others set LexState_ instead.
        EToken single = EToken::Eof;
        switch (ch) {
            case '{':
                single = EToken::LeftBrace;
                break;
            case '}':
                single = EToken::RightBrace;
                break;
            case '[':
                single = EToken::LeftBracket;
                break;
            case ']':
                single = EToken::RightBracket;
                break;
            case ':':
                single = EToken::Colon;
                break;
            case ',':
                single = EToken::Comma;
                break;
            case '"':
                LexState_ = ELexState::String;
                // Decides in the end between String, whose bytes can be passed on as they are, and
                // StringWithEscapes, which needs decoding.
                HasEscapes_ = false;
                break;
            case '-':
                LexState_ = ELexState::NumberMinus;
                NegativeNumber_ = true;
                break;
            // Zero has its own state because no digit may follow it: "01" is read as the integer
            // 0, and the 1 is a second token that the grammar then refuses.
            case '0':
                LexState_ = ELexState::NumberZero;
                NegativeNumber_ = false;
                break;
            case 'i':
                LexState_ = ELexState::NumberI;
                NegativeNumber_ = false;
                break;
            case 't':
            case 'f':
            case 'n':
                LexState_ = ELexState::Literal;
                LiteralIndex_ = ch == 't' ? 0 : ch == 'f' ? 1
                                                          : 2;
                // For literals this is the index of the next letter to match, the first being
                // matched already, and it counts up; for escapes and UTF-8 sequences it is the
                // number of bytes still due and counts down.
                PendingCount_ = 1;
                break;
            case '/':
                *position = p;
                // The slash is left unread, so the position reported is that of the byte itself,
                // as for an invalid character below.
                return LexError(ELexError::UnallowedComment);
            default:
                if (ch >= '1' && ch <= '9') {
                    LexState_ = ELexState::NumberInt;
                    NegativeNumber_ = false;
                    break;
                }
                *position = p;
                return LexError(ELexError::InvalidChar);
        }
        ++p;
        if (single != EToken::Eof) {
            *position = p;
            *text = TStringBuf(tokenBegin, p);
            return single;
        }

        auto token = Continue(end, &p);
        *position = p;
        // Continue returns Eof only with the whole chunk used up, so everything from the token's
        // first byte is saved. A number that touches the end comes here too, even if it looks
        // finished: "12" followed by "3" must read as 123.
        if (token == EToken::Eof) {
            TokenBuffer_.assign(tokenBegin, end);
            Buffering_ = true;
            return token;
        }
        if (token == EToken::Error) {
            return token;
        }
        *text = TStringBuf(tokenBegin, p);
        *value = token == EToken::Bool && LiteralIndex_ == 0;
        return token;
    }

    // Only tokens that span chunks come here.
    auto token = LastToken_;
    *value = token == EToken::Bool && LiteralIndex_ == 0;
    return token;
}

// Moves through the token byte by byte as a state machine. What it needs to resume is in members
// (LexState_, PendingCount_, the UTF-8 bounds), so each place that needs a byte may stop at the
// chunk's end and go on from the same case with the next chunk. The first byte was taken by Lex.
TJsonTokenizer::EToken TJsonTokenizer::Continue(const char* end, const char** position)
{
    const char* p = *position;
    // LexState_ stays as it is, and that is what tells the next call to resume the token.
    auto eof = [&] {
        *position = p;
        return EToken::Eof;
    };
    auto error = [&](ELexError error) {
        *position = p;
        return LexError(error);
    };
    // Back to None, so the next call to Lex starts a new token.
    auto done = [&](EToken token) {
        *position = p;
        LexState_ = ELexState::None;
        return token;
    };

    bool validate = !(Flags_ & DontValidateStrings);
    while (true) {
        switch (LexState_) {
            case ELexState::String:
                while (p < end) {
                    // Runs of bytes that need no attention go in one step.
                    p = FindStringSpecial(p, end);
                    if (p == end) {
                        break;
                    }
                    auto ch = static_cast<unsigned char>(*p);
                    if (ch == '"') {
                        ++p;
                        return done(HasEscapes_ ? EToken::StringWithEscapes : EToken::String);
                    }
                    if (ch == '\\') {
                        ++p;
                        HasEscapes_ = true;
                        LexState_ = ELexState::StringEscape;
                        break;
                    }
                    if (ch < 0x20) {
                        return error(ELexError::InvalidJsonChar);
                    }
                    // Without validation, bytes of 0x80 and above pass one at a time through the
                    // increment below, whatever they are.
                    if (ch >= 0x80 && validate) {
                        if (!StartUtf8Sequence(ch)) {
                            return error(ELexError::InvalidUtf8);
                        }
                        ++p;
                        LexState_ = ELexState::StringUtf8;
                        break;
                    }
                    ++p;
                }
                // Still in String, the inner loop ran out of bytes; otherwise it stopped for an
                // escape or a multi-byte sequence, and the outer loop goes to that state.
                if (LexState_ == ELexState::String) {
                    return eof();
                }
                continue;

            case ELexState::StringUtf8:
                while (PendingCount_ > 0) {
                    if (p == end) {
                        return eof();
                    }
                    auto byte = static_cast<unsigned char>(*p);
                    if (byte < Utf8Low_ || byte > Utf8High_) {
                        return error(ELexError::InvalidUtf8);
                    }
                    // The narrowed bounds hold for the first continuation byte alone. After E0,
                    // the byte 9F is refused and A0 is accepted; the byte after that may be
                    // anything in 80-BF.
                    Utf8Low_ = 0x80;
                    Utf8High_ = 0xBF;
                    ++p;
                    --PendingCount_;
                }
                LexState_ = ELexState::String;
                continue;

            case ELexState::StringEscape:
                if (p == end) {
                    return eof();
                }
                // Escapes are only checked here, and DecodeString turns them into bytes later. It
                // relies on this check and does not test for bad or short escapes itself.
                switch (*p) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        LexState_ = ELexState::String;
                        break;
                    case 'u':
                        LexState_ = ELexState::StringUnicode;
                        PendingCount_ = 4;
                        break;
                    default:
                        return error(ELexError::InvalidEscapedChar);
                }
                ++p;
                continue;

            case ELexState::StringUnicode:
                while (PendingCount_ > 0) {
                    if (p == end) {
                        return eof();
                    }
                    if (!IsHexDigit(*p)) {
                        return error(ELexError::InvalidHexChar);
                    }
                    ++p;
                    --PendingCount_;
                }
                LexState_ = ELexState::String;
                continue;

            // A minus must be followed by a digit or by the "i" of "-inf"; a leading plus does not
            // start a token at all.
            case ELexState::NumberMinus:
                if (p == end) {
                    return eof();
                }
                if (*p == '0') {
                    LexState_ = ELexState::NumberZero;
                } else if (*p >= '1' && *p <= '9') {
                    LexState_ = ELexState::NumberInt;
                } else if (*p == 'i') {
                    LexState_ = ELexState::NumberI;
                } else {
                    return error(ELexError::MissingIntegerAfterMinus);
                }
                ++p;
                continue;

            // Reads the "nf" of "inf". No option is consulted: inf and -inf are tokens whatever
            // Flags_ holds.
            case ELexState::NumberI:
            case ELexState::NumberIN:
                if (p == end) {
                    return eof();
                }
                if (*p != (LexState_ == ELexState::NumberI ? 'n' : 'f')) {
                    return error(ELexError::MalformedInfinity);
                }
                ++p;
                if (LexState_ == ELexState::NumberIN) {
                    return done(EToken::Infinity);
                }
                LexState_ = ELexState::NumberIN;
                continue;

            case ELexState::NumberInt:
                while (p < end && IsDigit(*p)) {
                    ++p;
                }
                // At the chunk's end the state is still NumberInt, so further digits in the next
                // chunk are taken; NumberZero enters below this loop and takes none.
                [[fallthrough]];
            case ELexState::NumberZero:
                if (p == end) {
                    return eof();
                }
                if (*p == '.') {
                    ++p;
                    LexState_ = ELexState::NumberDot;
                    continue;
                }
                if (*p == 'e' || *p == 'E') {
                    ++p;
                    LexState_ = ELexState::NumberExponent;
                    continue;
                }
                // The byte that ended the number is not consumed: in "[1]" the bracket is the next
                // token.
                return done(EToken::Integer);

            case ELexState::NumberDot:
                if (p == end) {
                    return eof();
                }
                if (!IsDigit(*p)) {
                    return error(ELexError::MissingIntegerAfterDecimal);
                }
                ++p;
                LexState_ = ELexState::NumberFraction;
                continue;

            case ELexState::NumberFraction:
                while (p < end && IsDigit(*p)) {
                    ++p;
                }
                if (p == end) {
                    return eof();
                }
                if (*p == 'e' || *p == 'E') {
                    ++p;
                    LexState_ = ELexState::NumberExponent;
                    continue;
                }
                return done(EToken::Double);

            case ELexState::NumberExponent:
                if (p == end) {
                    return eof();
                }
                if (*p == '+' || *p == '-') {
                    ++p;
                    LexState_ = ELexState::NumberExponentSign;
                    continue;
                }
                // Without a sign, the same byte must be the first digit. After a sign,
                // NumberExponentSign is entered directly, and a second sign is refused: "1e+-5" is
                // an error.
                [[fallthrough]];
            case ELexState::NumberExponentSign:
                if (p == end) {
                    return eof();
                }
                if (!IsDigit(*p)) {
                    return error(ELexError::MissingIntegerAfterExponent);
                }
                ++p;
                LexState_ = ELexState::NumberExponentDigits;
                continue;

            case ELexState::NumberExponentDigits:
                while (p < end && IsDigit(*p)) {
                    ++p;
                }
                if (p == end) {
                    return eof();
                }
                return done(EToken::Double);

            case ELexState::Literal: {
                const char* literal = Literals[LiteralIndex_];
                // The terminating zero ends the match. Unlike a number, a literal needs no byte
                // after it, so "true" at the end of a chunk is reported at once.
                while (literal[PendingCount_]) {
                    if (p == end) {
                        return eof();
                    }
                    if (*p != literal[PendingCount_]) {
                        return error(ELexError::InvalidString);
                    }
                    ++p;
                    ++PendingCount_;
                }
                return done(LiteralIndex_ == 2 ? EToken::Null : EToken::Bool);
            }

            // Both calls in Lex come with a token open, so None cannot be met here.
            case ELexState::None:
                ZR_ABORT();
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

bool TJsonTokenizer::StartUtf8Sequence(unsigned char lead)
{
    // Well-formed sequences only: no overlong forms, no surrogates, nothing above
    // U+10FFFF. The lead byte bounds the first continuation byte; the others are 80-BF.
    Utf8Low_ = 0x80;
    Utf8High_ = 0xBF;
    // C0 and C1 are left out: they could only start two-byte forms of code points below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        PendingCount_ = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        PendingCount_ = 2;
        // E0 followed by less than A0 would encode a value below U+0800, which fits two bytes; ED
        // followed by more than 9F would encode the surrogates D800-DFFF.
        if (lead == 0xE0) {
            Utf8Low_ = 0xA0;
        } else if (lead == 0xED) {
            Utf8High_ = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        PendingCount_ = 3;
        // F0 followed by less than 90 would encode a value below U+10000; F4 8F BF BF is U+10FFFF,
        // so a second byte above 8F is too high.
        if (lead == 0xF0) {
            Utf8Low_ = 0x90;
        } else if (lead == 0xF4) {
            Utf8High_ = 0x8F;
        }
    } else {
        // A stray continuation byte (80-BF), C0, C1 or anything from F5 up cannot lead a sequence.
        return false;
    }
    return true;
}

// Writes the string with its escapes resolved to DecodeBuffer_, replacing what the last call left
// there. The text must be the inside of a string that Continue accepted: each backslash then has
// its complete escape after it, which is why the reads past p below go without a check.
void TJsonTokenizer::DecodeString(TStringBuf text)
{
    DecodeBuffer_.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    const char* begin = p;
    while (p < end) {
        if (*p != '\\') {
            ++p;
            continue;
        }
        // The plain bytes since the last escape are copied in one go; begin marks where that run
        // started.
        DecodeBuffer_.append(begin, p);
        ++p;
        switch (*p) {
            case 'r':
                DecodeBuffer_.push_back('\r');
                break;
            case 'n':
                DecodeBuffer_.push_back('\n');
                break;
            case 'b':
                DecodeBuffer_.push_back('\b');
                break;
            case 'f':
                DecodeBuffer_.push_back('\f');
                break;
            case 't':
                DecodeBuffer_.push_back('\t');
                break;
            case 'u': {
                uint32_t codepoint = 0;
                for (int index = 1; index <= 4; ++index) {
                    codepoint = codepoint * 16 + HexValue(p[index]);
                }
                // Leaves p on the last hex digit; the increment after the switch steps past it, as
                // it does for the one-letter escapes.
                p += 4;
                // The mask picks the range D800-DBFF.
                if ((codepoint & 0xFC00) == 0xD800) {
                    // A high surrogate takes the low one that should follow; without one it
                    // is unpaired, and whatever escape follows is read on its own.
                    uint32_t surrogate = 0;
                    // With p on the last digit of the first escape, a second one takes p[1] to
                    // p[6], so seven bytes must remain. This escape is optional, hence the bounds
                    // check that the first one does without.
                    if (end - p >= 7 && p[1] == '\\' && p[2] == 'u') {
                        for (int index = 3; index <= 6; ++index) {
                            surrogate = surrogate * 16 + HexValue(p[index]);
                        }
                    }
                    if ((surrogate & 0xFC00) == 0xDC00) {
                        // Joins the two halves; the added 1 puts back the 0x10000 that the pair
                        // leaves out. For D83D DE00 the parts are 0x3D << 10 = 0xF400, (0 + 1) <<
                        // 16 = 0x10000 and 0x200, together U+1F600.
                        codepoint = (((codepoint & 0x3F) << 10) | ((((codepoint >> 6) & 0xF) + 1) << 16) | (surrogate & 0x3FF));
                        p += 6;
                        AppendUtf8(&DecodeBuffer_, codepoint);
                    } else {
                        DecodeBuffer_.push_back('?');
                    }
                } else if ((codepoint & 0xFC00) == 0xDC00) {
                    // A low surrogate with no high one before it: its UTF-8 form would be
                    // bytes that no string of this parser may hold.
                    DecodeBuffer_.push_back('?');
                } else {
                    AppendUtf8(&DecodeBuffer_, codepoint);
                }
                break;
            }
            default:
                // '"', '\\' and '/' stand for themselves.
                DecodeBuffer_.push_back(*p);
                break;
        }
        ++p;
        begin = p;
    }
    // The run after the last escape, or the whole text if there was none.
    DecodeBuffer_.append(begin, end);
}

// Converts a scalar token and passes it to the callbacks. False means that the number does not
// fit, with the parse error already set and no callback made.
bool TJsonTokenizer::Report(EToken token, TStringBuf text, bool value)
{
    switch (token) {
        case EToken::String:
            // Cuts off the quotes. The callback gets a view into the chunk or one of the buffers,
            // not a string of its own.
            Callbacks_->OnStringScalar(text.substr(1, text.size() - 2));
            return true;
        case EToken::StringWithEscapes:
            DecodeString(text.substr(1, text.size() - 2));
            Callbacks_->OnStringScalar(DecodeBuffer_);
            return true;
        case EToken::Bool:
            Callbacks_->OnBooleanScalar(value);
            return true;
        case EToken::Null:
            Callbacks_->OnEntity();
            return true;
        case EToken::Infinity:
            Callbacks_->OnDoubleScalar(text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
            return true;
        case EToken::Integer: {
            bool negative = text[0] == '-';
            uint64_t magnitude = 0;
            constexpr uint64_t MaxTenth = std::numeric_limits<uint64_t>::max() / 10;
            constexpr uint64_t MaxLastDigit = std::numeric_limits<uint64_t>::max() % 10;
            for (char ch : text.substr(negative ? 1 : 0)) {
                uint64_t digit = ch - '0';
                // Tested before the multiplication, which would wrap. The largest value is
                // 18446744073709551615: after 1844674407370955161 a last digit of 5 is accepted
                // and 6 is an overflow.
                if (magnitude > MaxTenth || (magnitude == MaxTenth && digit > MaxLastDigit)) {
                    SetParseError("integer overflow");
                    return false;
                }
                magnitude = magnitude * 10 + digit;
            }
            constexpr auto MaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            if (negative) {
                if (magnitude > MaxSigned + 1) {
                    SetParseError("integer overflow");
                    return false;
                }
                // The magnitude 9223372036854775808 has no positive int64 counterpart to negate,
                // so the minimum is given directly.
                Callbacks_->OnInt64Scalar(magnitude == MaxSigned + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude));
            } else if (magnitude <= MaxSigned) {
                // Whatever fits is reported as signed; only 9223372036854775808 and above go out
                // as unsigned.
                Callbacks_->OnInt64Scalar(static_cast<int64_t>(magnitude));
            } else {
                Callbacks_->OnUint64Scalar(magnitude);
            }
            return true;
        }
        case EToken::Double: {
            // The quick exact reading; a result out of range gets the C library's, whose
            // overflow is an error and whose underflow is not.
            double quick;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), quick);
            if (error == std::errc() && end == text.data() + text.size()) {
                Callbacks_->OnDoubleScalar(quick);
                return true;
            }
            // The text is a view without a terminating zero, which strtod_l needs.
            NumberBuffer_.assign(text.data(), text.size());
            errno = 0;
            double result = strtod_l(NumberBuffer_.c_str(), nullptr, GetCLocale());
            // 1e400 comes back as infinity with ERANGE and is refused, while 1e-400 also sets
            // ERANGE but is reported as the tiny or zero result.
            if ((result == HUGE_VAL || result == -HUGE_VAL) && errno == ERANGE) {
                SetParseError("numeric (floating point) overflow");
                return false;
            }
            Callbacks_->OnDoubleScalar(result);
            return true;
        }
        default:
            ZR_ABORT();
    }
}

// The loop reads the state, takes a token and moves the state on. Errors are set on the stack and
// returned from one place, at the top of the next round. Ok means only that the chunk is used up
// or the value complete; whether the input may end there is for CompleteParse to say.
EJsonTokenizerStatus TJsonTokenizer::DoParse(const char* data, size_t size)
{
    const char* end = data + size;
    const char* position = data;
    TStringBuf text;
    bool value = false;

    while (true) {
        // Counted from the start of the current chunk, not of the whole input.
        Offset_ = position - data;
        auto state = StateStack_.back();
        if (state == EState::ParseError || state == EState::LexicalError) {
            return EJsonTokenizerStatus::Error;
        }
        if (state == EState::ParseComplete) {
            if (Flags_ & AllowMultipleValues) {
                // GotValue accepts a value just as Start does, but counts as a proper end of
                // input, so blanks after the last of several values are no premature end.
                StateStack_.back() = EState::GotValue;
                continue;
            }
            // Blanks after the value give Eof and are accepted; any other token, even a malformed
            // one, is garbage. The next round then either returns the error or finds the chunk
            // used up.
            if (!(Flags_ & AllowTrailingGarbage) && position != end) {
                auto token = Lex(data, end, &position, &text, &value);
                Offset_ = position - data;
                if (token != EToken::Eof) {
                    SetParseError("trailing garbage");
                }
                continue;
            }
            return EJsonTokenizerStatus::Ok;
        }

        if (LexState_ == ELexState::None) {
            // The text of the previous token, which may lie in this buffer, has been reported by
            // now. It must be emptied before the fast path, which does not touch it.
            if (Buffering_) {
                TokenBuffer_.clear();
                Buffering_ = false;
            }
            // The fast path may run only between tokens. True means that it moved, so the state
            // has to be read again, as the value may be complete. False means that nothing
            // changed, so the state read above still holds for the one token that Lex takes.
            if (TryFastSteps(&position, end)) {
                continue;
            }
        }

        auto token = Lex(data, end, &position, &text, &value);
        Offset_ = position - data;
        if (token == EToken::Eof) {
            return EJsonTokenizerStatus::Ok;
        }
        if (token == EToken::Error) {
            StateStack_.back() = EState::LexicalError;
            continue;
        }

        switch (state) {
            case EState::Start:
            case EState::GotValue:
            case EState::MapNeedValue:
            case EState::ArrayNeedValue:
            case EState::ArrayStart: {
                // Start means that nothing is to be pushed; only an opening bracket changes it.
                auto stateToPush = EState::Start;
                switch (token) {
                    case EToken::LeftBrace:
                    case EToken::LeftBracket:
                        // The size is the open containers plus one. With a limit of 256, the 256th
                        // bracket finds a size of 256 and passes, and the 257th finds 257 and is
                        // refused before its callback.
                        if (static_cast<int>(StateStack_.size()) > NestingLimit_) {
                            SetParseError(NestingLimitMessage_.c_str());
                            continue;
                        }
                        if (token == EToken::LeftBrace) {
                            Callbacks_->OnBeginMap();
                            stateToPush = EState::MapStart;
                        } else {
                            Callbacks_->OnBeginList();
                            stateToPush = EState::ArrayStart;
                        }
                        break;
                    case EToken::RightBracket:
                        // A closing bracket in place of a value is right only straight after the
                        // opening one. After a comma the state is ArrayNeedValue, so "[1,]" is an
                        // error.
                        if (state == EState::ArrayStart) {
                            Callbacks_->OnEndList();
                            StateStack_.pop_back();
                            continue;
                        }
                        SetParseError("unallowed token at this point in JSON text");
                        continue;
                    case EToken::Colon:
                    case EToken::Comma:
                    case EToken::RightBrace:
                        SetParseError("unallowed token at this point in JSON text");
                        continue;
                    default:
                        if (!Report(token, text, value)) {
                            Offset_ = Offset_ >= text.size() ? Offset_ - text.size() : 0;
                            continue;
                        }
                        break;
                }
                // Got a value; what follows depends on where it stood.
                if (state == EState::Start || state == EState::GotValue) {
                    // Set before the push below, so that closing a container returns to a state in
                    // which its value has been read.
                    StateStack_.back() = EState::ParseComplete;
                } else if (state == EState::MapNeedValue) {
                    StateStack_.back() = EState::MapGotValue;
                } else {
                    StateStack_.back() = EState::ArrayGotValue;
                }
                if (stateToPush != EState::Start) {
                    PushState(stateToPush);
                }
                continue;
            }

            case EState::MapStart:
            case EState::MapNeedKey:
                if (token == EToken::String || token == EToken::StringWithEscapes) {
                    if (token == EToken::String) {
                        Callbacks_->OnKeyedItem(text.substr(1, text.size() - 2));
                    } else {
                        DecodeString(text.substr(1, text.size() - 2));
                        Callbacks_->OnKeyedItem(DecodeBuffer_);
                    }
                    StateStack_.back() = EState::MapSeparator;
                } else if (token == EToken::RightBrace && state == EState::MapStart) {
                    Callbacks_->OnEndMap();
                    StateStack_.pop_back();
                } else {
                    SetParseError("invalid object key (must be a string)");
                }
                continue;

            case EState::MapSeparator:
                if (token == EToken::Colon) {
                    StateStack_.back() = EState::MapNeedValue;
                } else {
                    SetParseError("object key and value must be separated by a colon (':')");
                }
                continue;

            case EState::MapGotValue:
            case EState::ArrayGotValue: {
                bool inMap = state == EState::MapGotValue;
                if (token == (inMap ? EToken::RightBrace : EToken::RightBracket)) {
                    if (inMap) {
                        Callbacks_->OnEndMap();
                    } else {
                        Callbacks_->OnEndList();
                    }
                    StateStack_.pop_back();
                } else if (token == EToken::Comma) {
                    // These states differ from MapStart and ArrayStart in that they do not accept
                    // the closing bracket.
                    StateStack_.back() = inMap ? EState::MapNeedKey : EState::ArrayNeedValue;
                } else if (inMap) {
                    SetParseError("after key and value, inside map, I expect ',' or '}'");
                    Offset_ = Offset_ >= text.size() ? Offset_ - text.size() : 0;
                } else {
                    SetParseError("after array element, I expect ',' or ']'");
                }
                continue;
            }

            default:
                ZR_ABORT();
        }
    }
}

// Handles runs of simple tokens that lie whole in the chunk, without the lexer's members. Anything
// unusual (escapes, bytes of 0x80 and above, cut tokens, errors) is left unread with p at its
// first byte, so that the general path reads it from the start and words the error. For that
// reason a callback is made only once the whole token has been accepted.
bool TJsonTokenizer::TryFastSteps(const char** position, const char* end)
{
    const char* const begin = *position;
    const char* p = begin;
    // Each step ends with p past its token; the loop ends at the first token it leaves
    // to the general path, and at a completed top-level value.
    while (true) {
        while (p < end && IsSpace(*p)) {
            ++p;
        }
        if (p == end) {
            break;
        }
        const char ch = *p;
        const EState state = StateStack_.back();
        switch (state) {
            case EState::ArrayGotValue:
            case EState::MapGotValue: {
                bool inMap = state == EState::MapGotValue;
                if (ch == ',') {
                    StateStack_.back() = inMap ? EState::MapNeedKey : EState::ArrayNeedValue;
                } else if (ch == (inMap ? '}' : ']')) {
                    if (inMap) {
                        Callbacks_->OnEndMap();
                    } else {
                        Callbacks_->OnEndList();
                    }
                    StateStack_.pop_back();
                } else {
                    goto done;
                }
                ++p;
                continue;
            }

            case EState::MapSeparator:
                if (ch != ':') {
                    goto done;
                }
                StateStack_.back() = EState::MapNeedValue;
                ++p;
                continue;

            case EState::MapStart:
            case EState::MapNeedKey: {
                if (ch != '"') {
                    goto done;
                }
                const char* close = FindStringSpecial(p + 1, end);
                // The first special byte must be the closing quote. A backslash, a control
                // character or a non-ASCII byte sends the string to Lex, so a string passed on
                // from here is plain ASCII and needs neither decoding nor validation.
                if (close == end || *close != '"') {
                    goto done;
                }
                Callbacks_->OnKeyedItem(TStringBuf(p + 1, close));
                StateStack_.back() = EState::MapSeparator;
                p = close + 1;
                continue;
            }

            case EState::Start:
            case EState::GotValue:
            case EState::MapNeedValue:
            case EState::ArrayNeedValue:
            case EState::ArrayStart:
                break;

            // This includes ParseComplete: what may follow the value depends on the options, which
            // DoParse looks at.
            default:
                goto done;
        }

        {
            // A value; what follows depends on where it stood.
            const EState afterValue = state == EState::Start || state == EState::GotValue
                ? EState::ParseComplete
                : state == EState::MapNeedValue ? EState::MapGotValue
                                                : EState::ArrayGotValue;
            switch (ch) {
                case '"': {
                    const char* close = FindStringSpecial(p + 1, end);
                    if (close == end || *close != '"') {
                        goto done;
                    }
                    Callbacks_->OnStringScalar(TStringBuf(p + 1, close));
                    StateStack_.back() = afterValue;
                    p = close + 1;
                    continue;
                }

                case '{':
                case '[':
                    // The same test as in DoParse, which then sets the error.
                    if (static_cast<int>(StateStack_.size()) > NestingLimit_) {
                        goto done;
                    }
                    if (ch == '{') {
                        Callbacks_->OnBeginMap();
                    } else {
                        Callbacks_->OnBeginList();
                    }
                    // The order matters: the current entry is changed first and the new one goes
                    // on top of it.
                    StateStack_.back() = afterValue;
                    PushState(ch == '{' ? EState::MapStart : EState::ArrayStart);
                    ++p;
                    continue;

                case ']':
                    if (state != EState::ArrayStart) {
                        goto done;
                    }
                    Callbacks_->OnEndList();
                    StateStack_.pop_back();
                    ++p;
                    continue;

                case 't':
                case 'n':
                    // A literal is complete with its last letter, whatever follows it.
                    if (end - p < 4 || std::memcmp(p, ch == 't' ? "true" : "null", 4) != 0) {
                        goto done;
                    }
                    if (ch == 't') {
                        Callbacks_->OnBooleanScalar(true);
                    } else {
                        Callbacks_->OnEntity();
                    }
                    StateStack_.back() = afterValue;
                    p += 4;
                    continue;

                case 'f':
                    // The length is tested first, so that the comparison stays within the chunk;
                    // "fals" at its end goes to Lex, which saves it.
                    if (end - p < 5 || std::memcmp(p, "false", 5) != 0) {
                        goto done;
                    }
                    Callbacks_->OnBooleanScalar(false);
                    StateStack_.back() = afterValue;
                    p += 5;
                    continue;

                default:
                    // Also sends "inf" and every invalid first byte to the general path.
                    if (ch != '-' && !IsDigit(ch)) {
                        goto done;
                    }
                    break;
            }

            // A number ends at the first byte that cannot continue it, which must lie in
            // the chunk: the general path keeps a number that reaches the chunk's end.
            const bool negative = ch == '-';
            // Adding the bool skips the minus, if there is one.
            const char* digits = p + negative;
            const char* q = digits;
            if (q == end) {
                goto done;
            }
            // Up to 19 digits are read whole (the value may wrap beyond, and is then not used).
            uint64_t magnitude = 0;
            // Nothing more is read after a leading zero. For "01" the 0 is reported and the 1 is
            // met in the state after a value, as on the general path.
            if (*q == '0') {
                ++q;
            } else if (IsDigit(*q)) {
                // Up to seven digits eight bytes at a time, longer runs one by one.
                if (!NKson::NDetail::TryReadShortDigits(q, end, &q, &magnitude)) {
                    do {
                        // Unsigned arithmetic, so a long run wraps with a defined result; the
                        // count of digits below rejects it.
                        magnitude = magnitude * 10 + static_cast<unsigned>(*q - '0');
                        ++q;
                    } while (q < end && IsDigit(*q));
                }
            } else {
                // A minus without a digit: "-inf", or an error for Lex to name.
                goto done;
            }
            if (q == end) {
                goto done;
            }
            if (*q == '.' || *q == 'e' || *q == 'E') {
                // At least one digit, and a byte after the digits in the chunk.
                auto skipDigits = [&] {
                    if (q == end || !IsDigit(*q)) {
                        return false;
                    }
                    while (q < end && IsDigit(*q)) {
                        ++q;
                    }
                    // A run of digits that touches the chunk's end may go on in the next one, so
                    // it does not count as finished.
                    return q != end;
                };
                if (*q == '.') {
                    ++q;
                    if (!skipDigits()) {
                        goto done;
                    }
                }
                if (*q == 'e' || *q == 'E') {
                    ++q;
                    if (q != end && (*q == '+' || *q == '-')) {
                        ++q;
                    }
                    if (!skipDigits()) {
                        goto done;
                    }
                }
                double result;
                auto [parsed, error] = std::from_chars(p, q, result);
                // A result out of range goes to Report, where the C library tells overflow from
                // underflow.
                if (error != std::errc() || parsed != q) {
                    goto done;
                }
                Callbacks_->OnDoubleScalar(result);
            } else {
                // Longer integers, and 19 digits beyond the signed range with "-", take the
                // general path's checks.
                constexpr auto MaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                // Nineteen digits make at most 9999999999999999999, which fits in uint64, so the
                // magnitude is exact. Twenty digits may or may not fit, and Report checks them
                // digit by digit.
                if (q - digits > 19 || (negative && magnitude > MaxSigned + 1)) {
                    goto done;
                }
                if (negative) {
                    // The subtraction is unsigned and gives the two's complement pattern: for 5 it
                    // is 2^64 - 5, which casts to -5. The magnitude 2^63 yields itself and casts
                    // to the int64 minimum without a special case.
                    Callbacks_->OnInt64Scalar(static_cast<int64_t>(0 - magnitude));
                } else if (magnitude <= MaxSigned) {
                    Callbacks_->OnInt64Scalar(static_cast<int64_t>(magnitude));
                } else {
                    Callbacks_->OnUint64Scalar(magnitude);
                }
            }
            StateStack_.back() = afterValue;
            // The position moves only now, when the number has been reported; the exits above
            // leave it at the number's first byte.
            p = q;
        }
    }
done:
    *position = p;
    // Skipped blanks count as movement too. The caller then comes back once more, gets false for
    // the same token and passes it to Lex.
    return p != begin;
}

////////////////////////////////////////////////////////////////////////////////

TString TJsonTokenizer::GetError(bool verbose, TStringBuf chunk) const
{
    // The chunk must be the one that was being parsed at the error, since Offset_ counts from its
    // start. The first line is the message and ends with a line feed; the excerpt and its arrow
    // follow only if verbose.
    const char* errorType;
    const char* errorText = nullptr;
    switch (StateStack_.back()) {
        case EState::ParseError:
            errorType = "parse";
            errorText = ParseError_;
            break;
        case EState::LexicalError:
            errorType = "lexical";
            switch (LexError_) {
                case ELexError::Ok:
                    errorText = "ok, no error";
                    break;
                case ELexError::InvalidUtf8:
                    errorText = "invalid bytes in UTF8 string.";
                    break;
                case ELexError::InvalidEscapedChar:
                    errorText = "inside a string, '\\' occurs before a character which it may not.";
                    break;
                case ELexError::InvalidJsonChar:
                    errorText = "invalid character inside string.";
                    break;
                case ELexError::InvalidHexChar:
                    errorText = "invalid (non-hex) character occurs after '\\u' inside string.";
                    break;
                case ELexError::InvalidChar:
                    errorText = "invalid char in json text.";
                    break;
                case ELexError::InvalidString:
                    errorText = "invalid string in json text.";
                    break;
                case ELexError::MissingIntegerAfterExponent:
                    errorText = "malformed number, a digit is required after the exponent.";
                    break;
                case ELexError::MissingIntegerAfterDecimal:
                    errorText = "malformed number, a digit is required after the decimal point.";
                    break;
                case ELexError::MissingIntegerAfterMinus:
                    errorText = "malformed number, a digit is required after the minus sign.";
                    break;
                case ELexError::UnallowedComment:
                    errorText = "probable comment found in input text, comments are not enabled.";
                    break;
                case ELexError::MalformedInfinity:
                    errorText = "malformed number, a token inf required for number starting from 'i'";
                    break;
            }
            break;
        // No error is recorded, so errorText stays null and the line reads "unknown error".
        default:
            errorType = "unknown";
            break;
    }

    TString result;
    result += errorType;
    result += " error";
    if (errorText) {
        result += ": ";
        result += errorText;
    }
    result += '\n';

    if (verbose) {
        // The byte at the error stands in column 41.
        size_t offset = Offset_;
        // Up to 30 bytes are shown before the offset, with blanks making up the rest of the 40
        // columns. Offset 12 gives 28 blanks and 12 bytes; offset 100 gives 10 blanks and the 30
        // bytes from 70 on.
        size_t spaces = offset < 30 ? 40 - offset : 10;
        size_t start = offset >= 30 ? offset - 30 : 0;
        // Near the end of the chunk the excerpt is shorter; an empty chunk leaves only the blanks
        // and the arrow.
        size_t end = std::min(offset + 30, chunk.size());
        result.append(spaces, ' ');
        for (size_t index = start; index < end; ++index) {
            char ch = chunk[index];
            // Line breaks become blanks, as the excerpt has to stay on one line for the arrow
            // under it to point at the right column.
            result.push_back(ch == '\n' || ch == '\r' ? ' ' : ch);
        }
        result += '\n';
        result += "                     (right here) ------^\n";
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
