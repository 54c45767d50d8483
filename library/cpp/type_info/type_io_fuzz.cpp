// Fuzz target of the KSON type reader: the input as a KSON document of a type, read
// into the heap factory (the first byte's low bit chooses the deduplicating pool).
// Reading either fails with the library's exceptions or gives a type that writes and
// reads back strictly equal, in text and in binary form.
#include "type_equivalence.h"
#include "type_io.h"

#include <library/cpp/kson_pull/exceptions.h>

#include <util/generic/kexception.h>
#include <util/system/kassert.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const TStringBuf input(reinterpret_cast<const char*>(data), size);
    const bool dedup = size > 0 && (data[0] & 1);
    NTi::TTypePtr type;
    try {
        type = NTi::NIo::DeserializeKson(*NTi::HeapFactory(), input, dedup);
    } catch (const kexception&) {
        return 0;
    } catch (const NKsonPull::NException::TBadStream&) {
        return 0;
    }
    for (const bool text : {false, true}) {
        const TString written = NTi::NIo::SerializeKson(type.Get(), text, true);
        const NTi::TTypePtr back = NTi::NIo::DeserializeKson(*NTi::HeapFactory(), written, !dedup);
        K_VERIFY(NTi::NEq::TStrictlyEqual()(type, back));
    }
    return 0;
}
