// The fuzz targets without libFuzzer: runs a target's seeds and a fixed set of pseudo-random
// inputs made from them, so that every build (g++, with or without sanitizers) exercises
// the same checks deterministically.
//
//   NAME_replay                       the seeds, then 2000 derived inputs
//   NAME_replay --inputs N --seed S   N derived inputs from random seed S
//   NAME_replay FILE...               just these inputs (e.g. a crash file from libFuzzer)
//   NAME_replay --write-seeds DIR     write the seed corpus for libFuzzer
//   NAME_replay --last FILE ...       keep each input in FILE before running it, so that
//                                     after a finding FILE holds the input that found it
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

using fuzz::Bytes;

// xorshift64*: the same inputs on every machine and in every build.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed == 0 ? 0x9E3779B97F4A7C15u : seed) {}
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Du;
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

  private:
    uint64_t state_;
};

// A few edits of the kinds that find parser and range faults: bit flips, random bytes,
// interesting values, cut or grown inputs, copied spans.
Bytes mutate(Bytes input, Random& r) {
    static const uint32_t interesting[] = {
        0,      1,          0x7F,       0x80,       0xFF,       0x7FFF,     0x8000,
        0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FF00000, 0xFFF80000, 0x3FF00000};
    const size_t edits = 1 + r.below(8);
    for (size_t e = 0; e < edits; ++e) {
        switch (r.below(7)) {
        case 0:
            if (!input.empty()) {
                input[r.below(input.size())] ^= static_cast<uint8_t>(1u << r.below(8));
            }
            break;
        case 1:
            if (!input.empty()) {
                input[r.below(input.size())] = static_cast<uint8_t>(r.next());
            }
            break;
        case 2:
            if (input.size() >= 4) {
                const uint32_t v = interesting[r.below(std::size(interesting))];
                const size_t at = r.below(input.size() - 3);
                for (int i = 0; i < 4; ++i) {
                    input[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
                }
            }
            break;
        case 3:
            input.resize(r.below(input.size() + 1));
            break;
        case 4:
            for (size_t n = 1 + r.below(16); n > 0; --n) {
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(r.below(input.size() + 1)),
                             static_cast<uint8_t>(r.next()));
            }
            break;
        case 5:
            if (input.size() >= 2) {
                const size_t from = r.below(input.size()), to = r.below(input.size());
                const size_t n =
                    1 + r.below(std::min<size_t>(64, input.size() - std::max(from, to)));
                std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(from), n,
                            input.begin() + static_cast<std::ptrdiff_t>(to));
            }
            break;
        default:
            for (size_t n = 1 + r.below(64); n > 0; --n) {
                input.push_back(static_cast<uint8_t>(r.next()));
            }
            break;
        }
    }
    return input;
}

std::string last_input_file;

void run(const Bytes& input) {
    if (!last_input_file.empty()) {
        std::ofstream(last_input_file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
    }
    // An exact-size copy, so that a read one byte past the input is caught.
    std::vector<uint8_t> copy(input);
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int write_seeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::vector<Bytes> seeds = fuzz::seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()),
                  static_cast<std::streamsize>(seeds[i].size()));
        if (!out) {
            std::fprintf(stderr, "cannot write seeds to %s\n", dir.c_str());
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    size_t inputs = 2000;
    uint64_t seed = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--write-seeds" && i + 1 < argc) {
            return write_seeds(argv[++i]);
        } else if (arg == "--last" && i + 1 < argc) {
            last_input_file = argv[++i];
        } else if (arg == "--inputs" && i + 1 < argc) {
            inputs = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            files.push_back(arg);
        }
    }
    if (!files.empty()) {
        for (const std::string& f : files) {
            run(read_file(f));
        }
        std::printf("%zu inputs ran without a finding\n", files.size());
        return 0;
    }
    const std::vector<Bytes> seeds = fuzz::seeds();
    for (const Bytes& s : seeds) {
        run(s);
    }
    Random r(seed);
    for (size_t i = 0; i < inputs; ++i) {
        run(seeds.empty() ? mutate({}, r) : mutate(seeds[r.below(seeds.size())], r));
    }
    std::printf("%zu seeds and %zu derived inputs ran without a finding\n", seeds.size(), inputs);
    return 0;
}
