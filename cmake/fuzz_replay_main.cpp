// Replays a saved fuzz corpus through a libFuzzer entry point in builds
// without libFuzzer: every regular file under the given paths is one input.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void RunFile(const std::filesystem::path& path, size_t& count)
{
    // The entry point gets an allocation of the input's exact size, as under libFuzzer:
    // spare capacity behind the input would let AddressSanitizer miss a read past its end.
    const auto size = std::filesystem::file_size(path);
    std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(input.get()), static_cast<std::streamsize>(size));
    LLVMFuzzerTestOneInput(input.get(), static_cast<size_t>(in.gcount()));
    ++count;
}

int main(int argc, char** argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path root(argv[i]);
        if (std::filesystem::is_directory(root)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) {
                    RunFile(entry.path(), count);
                }
            }
        } else {
            RunFile(root, count);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
