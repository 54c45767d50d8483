#pragma once

// KPath text helpers: escaping keys into KPath literals, the list-index vocabulary
// ("begin", "end", "before:", "after:") with index extraction and parsing, and joining a
// path with one key. Pure functions; thread-safe.

#include <library/cpp/zr/string/string_builder.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

inline constexpr TStringBuf ListBeginToken = "begin";
inline constexpr TStringBuf ListEndToken = "end";
inline constexpr TStringBuf ListBeforeToken = "before:";
inline constexpr TStringBuf ListAfterToken = "after:";

//! True for the characters a literal escapes with a backslash: \ / @ * & [ {
bool IsSpecialCharacter(char ch);

//! Special characters get a backslash, bytes below 0x20 or above 0x7F become \xNN.
void AppendKPathLiteral(TStringBuilderBase* builder, TStringBuf value);
TString ToKPathLiteral(TStringBuf value);
TString ToKPathLiteral(int64_t value);

//! The index part of "before:N"/"after:N"-like tokens; other tokens whole.
TStringBuf ExtractListIndex(TStringBuf token);
//! Throws "Invalid list index %Qv" unless the token is a decimal 32-bit integer.
int ParseListIndex(TStringBuf token);

//! The path, "/", and the escaped literal.
TString KPathJoin(const TString& path, TStringBuf literal);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
