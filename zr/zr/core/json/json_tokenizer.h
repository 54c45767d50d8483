#pragma once

// TJsonTokenizer: an incremental JSON tokenizer and syntax checker in the manner of yajl
// 2.1 (the same options, statuses and error texts) with what the JSON conversion needs
// beyond it:
//   - integers split by range: a token with "-" is a signed 64-bit integer, any other an
//     unsigned one, passed on as signed up to 2^63 - 1 and as unsigned above; outside
//     those ranges the parse error "integer overflow";
//   - the number tokens inf and -inf (positive and negative infinity);
//   - a memory limit on its own buffers (the token that spans chunks and the decoded
//     string), checked after every chunk;
//   - a limit on the nesting of arrays and objects.
// Chunks of any size are fed with Parse, the end of input with CompleteParse; tokens
// that span chunks are kept and completed. Every token reaches the callbacks at once;
// their exceptions pass through. After an error the tokenizer only reports it again.
//
//   TJsonTokenizer tokenizer(&callbacks);
//   if (tokenizer.Parse(chunk) == EJsonTokenizerStatus::Error) {
//       Throw(tokenizer.GetError(/*verbose*/ true, chunk));
//   }
//
// One thread at a time.

#include "json_callbacks.h"

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <string>
#include <vector>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

enum class EJsonTokenizerStatus
{
    Ok = 0,
    ClientCanceled = 1,
    Error = 2,
};

//! Options, as bit values.
enum EJsonTokenizerOption
{
    //! Comments are never accepted; kept for the numbering.
    AllowComments = 1,
    DontValidateStrings = 2,
    AllowTrailingGarbage = 4,
    //! Any number of top-level values, one after another.
    AllowMultipleValues = 8,
    //! The input may end inside a value.
    AllowPartialValues = 16,
};

class TJsonTokenizer
{
public:
    //! Arrays and objects nested deeper than this are refused.
    static constexpr int DefaultNestingLimit = 256;

    explicit TJsonTokenizer(TJsonCallbacks* callbacks, int nestingLimit = DefaultNestingLimit);

    void SetOption(EJsonTokenizerOption option, bool enabled);
    //! 0 means no limit.
    void SetMemoryLimit(uint64_t limit);

    EJsonTokenizerStatus Parse(TStringBuf chunk);
    EJsonTokenizerStatus CompleteParse();

    //! "parse error: " or "lexical error: " and the description, a line feed and, when
    //! verbose, the chunk around the place of the error and a marker line.
    TString GetError(bool verbose, TStringBuf chunk) const;

private:
    enum class EState : uint8_t
    {
        Start,
        ParseComplete,
        ParseError,
        LexicalError,
        MapStart,
        MapSeparator,
        MapNeedValue,
        MapGotValue,
        MapNeedKey,
        ArrayStart,
        ArrayGotValue,
        ArrayNeedValue,
        GotValue,
    };

    enum class EToken : uint8_t
    {
        Eof,
        Error,
        Bool,
        Colon,
        Comma,
        Integer,
        Double,
        Infinity,
        LeftBrace,
        LeftBracket,
        Null,
        RightBrace,
        RightBracket,
        String,
        StringWithEscapes,
    };

    enum class ELexError : uint8_t
    {
        Ok,
        InvalidUtf8,
        InvalidEscapedChar,
        InvalidJsonChar,
        InvalidHexChar,
        InvalidChar,
        InvalidString,
        MissingIntegerAfterExponent,
        MissingIntegerAfterDecimal,
        MissingIntegerAfterMinus,
        UnallowedComment,
        MalformedInfinity,
    };

    // Where the lexer is inside a token that a chunk boundary has cut.
    enum class ELexState : uint8_t
    {
        None,
        String,
        StringEscape,
        StringUnicode,
        StringUtf8,
        NumberMinus,
        NumberZero,
        NumberInt,
        NumberDot,
        NumberFraction,
        NumberExponent,
        NumberExponentSign,
        NumberExponentDigits,
        NumberI,
        NumberIN,
        Literal,
    };

    TJsonCallbacks* const Callbacks_;
    const int NestingLimit_;
    const std::string NestingLimitMessage_;
    unsigned Flags_ = 0;
    uint64_t MemoryLimit_ = 0;

    std::vector<EState> StateStack_;
    const char* ParseError_ = nullptr;
    ELexError LexError_ = ELexError::Ok;
    // The place in the current chunk where parsing stopped.
    size_t Offset_ = 0;

    // A token cut by a chunk boundary, and the state to go on from.
    std::string TokenBuffer_;
    bool Buffering_ = false;
    ELexState LexState_ = ELexState::None;
    // For strings: escapes seen; for literals: the index of the literal.
    bool HasEscapes_ = false;
    int PendingCount_ = 0;
    // For a multi-byte character in a string: the range of its next continuation byte.
    uint8_t Utf8Low_ = 0x80;
    uint8_t Utf8High_ = 0xBF;
    uint8_t LiteralIndex_ = 0;
    bool NegativeNumber_ = false;

    EToken LastToken_ = EToken::Eof;

    std::string DecodeBuffer_;
    std::string NumberBuffer_;

    EJsonTokenizerStatus DoParse(const char* data, size_t size);
    // The common steps, done without the lexer's states, as long as they last: tokens
    // that lie whole in the chunk, are well formed and are accepted where they stand (plain
    // strings, integers of up to 19 digits, numbers, literals, brackets and separators).
    // Stops before the first other token, which the general path then reads, and after a
    // completed top-level value; false when it took no step.
    bool TryFastSteps(const char** position, const char* end);
    void CheckMemory();

    // The next token of [*position, end): its text in `text` (a view of the chunk or of
    // the token buffer). Eof when the chunk ends (inside a token or not).
    EToken Lex(const char* begin, const char* end, const char** position, TStringBuf* text, bool* value);
    // Goes on with the lexer state from `*position`; the token's bytes are [tokenBegin,
    // *position) when it ends in this chunk.
    EToken Continue(const char* end, const char** position);
    EToken LexError(ELexError error);

    void PushState(EState state);
    bool Report(EToken token, TStringBuf text, bool value);
    //! Sets up the continuation bytes that the lead byte of a multi-byte character
    //! calls for; false when it leads no well-formed character.
    bool StartUtf8Sequence(unsigned char lead);
    void DecodeString(TStringBuf text);
    void SetParseError(const char* message);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
