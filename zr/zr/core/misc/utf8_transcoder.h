#pragma once

// TUtf8Transcoder: maps byte strings to and from UTF-8 under the rule that every byte
// is the code point of the same number (0..255), as the JSON format does with its
// "encode_utf8" option. Inputs that need no change come back as the same view without
// copying; transformed results are views into the transcoder's buffer and stay valid
// until the next Encode or Decode call. One thread at a time per transcoder.
//
//   TUtf8Transcoder transcoder(/*enableEncoding*/ true);
//   TStringBuf utf8 = transcoder.Encode("\xE9");   // "\xC3\xA9"

#include <util/generic/strbuf.h>

#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

class TUtf8Transcoder
{
public:
    explicit TUtf8Transcoder(bool enableEncoding = true);

    // Bytes to UTF-8: bytes of 0x80 and above become two-byte sequences.
    TStringBuf Encode(TStringBuf input);

    // UTF-8 back to bytes. Throws TErrorException (Generic) on code points above 255,
    // on foreign lead bytes and on a lead byte at the very end.
    TStringBuf Decode(TStringBuf input);

private:
    bool EnableEncoding_;
    std::vector<char> Buffer_;
};

} // namespace NZR
