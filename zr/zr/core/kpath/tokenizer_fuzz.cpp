// Fuzz target of the KPath tokenizer: any input either tokenizes to the end or fails with
// an error; literal values are never longer than their token, the tokens cover the
// input exactly, and a literal escaped again tokenizes back to the same value.

#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/kpath/tokenizer.h>

#include <zr/zr/core/misc/error.h>

#include <cstdint>
#include <cstdlib>

using namespace NZR;
using namespace NZR::NKPath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TString path(reinterpret_cast<const char*>(data), size);
    TTokenizer tokenizer(path);
    size_t covered = 0;
    try {
        while (tokenizer.Advance() != ETokenType::EndOfStream) {
            auto token = tokenizer.GetToken();
            if (token.empty() || tokenizer.GetInput().size() + covered != path.size()) {
                abort();
            }
            covered += token.size();
            if (tokenizer.GetType() == ETokenType::Literal) {
                const auto& value = tokenizer.GetLiteralValue();
                if (value.size() > token.size()) {
                    abort();
                }
                TTokenizer again(ToKPathLiteral(TStringBuf(value)));
                if (again.Advance() != ETokenType::Literal || again.GetLiteralValue() != value ||
                    again.Advance() != ETokenType::EndOfStream) {
                    abort();
                }
            } else if (!tokenizer.GetLiteralValue().empty()) {
                abort();
            }
        }
        if (covered != path.size()) {
            abort();
        }
        tokenizer.ThrowUnexpected();
    } catch (const TErrorException&) {
    }
    return 0;
}
