// A fuzz entry point that reads one byte past its input: the replay of a sanitizer tree
// must hand the input over so that AddressSanitizer reports that read.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    volatile uint8_t past = data[size];
    (void)past;
    return 0;
}
