// Runs a fuzz target without libFuzzer, so that any compiler builds it and the ordinary and
// the sanitizer test runs replay the corpus:
//   NAME_fuzz_replay PATH...              every file named, and every file in a folder named
//   NAME_fuzz_replay --write-seeds FOLDER  the target's seeds into FOLDER
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "fuzz_target.h"

namespace {

int RunFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    fuzz::Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.eof() && file.fail()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 0;
    }
    // A buffer of exactly the input's size, as libFuzzer hands it over.
    std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        std::error_code error;
        std::filesystem::create_directories(argv[2], error);
        fuzz::SeedWriter writer(argv[2]);
        fuzz::WriteSeeds(writer);
        std::printf("%d seeds written to %s\n", writer.written(), argv[2]);
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH... | --write-seeds FOLDER\n", argv[0]);
        return 2;
    }
    int inputs = 0;
    for (int index = 1; index < argc; ++index) {
        std::filesystem::path path(argv[index]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    inputs += RunFile(entry.path());
                }
            }
        } else {
            inputs += RunFile(path);
        }
    }
    std::printf("%d inputs ran\n", inputs);
    return inputs > 0 ? 0 : 1;
}
