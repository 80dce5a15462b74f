// What every fuzz target of this folder provides, and what the targets share.
//
// A target is one file, NAME_fuzz.cpp, that defines LLVMFuzzerTestOneInput and
// fuzz::WriteSeeds. The build makes NAME_fuzz_replay of it with any compiler (it runs the
// corpus in tests/fuzz/corpus/NAME_fuzz once, as a unit test, and writes the seeds), and with
// clang and TARN_FUZZ=ON the libFuzzer program NAME_fuzz. Nothing else needs to be listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// One input; returns 0. A broken contract aborts with a message, and libFuzzer keeps the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A contract the code under test broke on this input. The sanitizers report memory faults;
// this reports results that are wrong although no byte outside a buffer was touched.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: contract broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Writes a target's seeds into a folder, one file per seed.
class SeedWriter {
public:
    explicit SeedWriter(std::string folder) : folder_(std::move(folder)) {}
    void Add(const std::string& name, const Bytes& bytes) {
        std::ofstream file(folder_ + "/" + name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "cannot write seed %s/%s\n", folder_.c_str(), name.c_str());
            std::exit(1);
        }
        ++written_;
    }
    void Add(const std::string& name, const std::string& text) {
        Add(name, Bytes(text.begin(), text.end()));
    }
    int written() const { return written_; }

private:
    std::string folder_;
    int written_ = 0;
};

// Defined by each target: its seeds, made with the project's own encoders and builders.
void WriteSeeds(SeedWriter& out);

// Reads an input front to back. Past its end every read gives zeros or nothing, so a short
// input is simply an input with zeros behind it.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t U16() {
        uint16_t high = Byte();
        return static_cast<uint16_t>((high << 8) | Byte());
    }
    // Up to count bytes, in a buffer of exactly their size (the sanitizers see its end).
    Bytes Take(size_t count) {
        size_t left = size_ - (offset_ < size_ ? offset_ : size_);
        size_t taken = count < left ? count : left;
        Bytes bytes(data_ + offset_, data_ + offset_ + taken);
        offset_ += taken;
        return bytes;
    }
    Bytes Rest() { return Take(size_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Writers for the seeds: a 16-bit length and the bytes, as the inputs of several targets are
// sequences of such pieces.
inline void AppendU16(Bytes* out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}
inline void AppendPiece(Bytes* out, const Bytes& piece) {
    AppendU16(out, static_cast<uint16_t>(piece.size()));
    out->insert(out->end(), piece.begin(), piece.end());
}

}  // namespace fuzz
