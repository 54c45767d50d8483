/*
 * Lets code name the string, stream and hash types without their definitions; only <string> is
 * included, for std::char_traits.
 */
#pragma once

// Forward declarations of the core library's most used types.

#include <string>

// The default argument is given here, so the template's definition must not repeat it.
template <typename TCharType, typename TTraits = std::char_traits<TCharType>>
class TBasicString;

template <typename TCharType, typename TTraits = std::char_traits<TCharType>>
class TBasicStringBuf;

using TString = TBasicString<char>;
using TUtf16String = TBasicString<char16_t>;
using TUtf32String = TBasicString<char32_t>;

using TStringBuf = TBasicStringBuf<char>;
using TWtringBuf = TBasicStringBuf<char16_t>;
using TUtf32StringBuf = TBasicStringBuf<char32_t>;

class IInputStream;
class IOutputStream;

template <class T>
struct THash;

template <class T>
struct TEqualTo;
