// What every fuzz target provides, and the small helpers they share. A target is one
// LLVMFuzzerTestOneInput: under clang's -fsanitize=fuzzer it is a libFuzzer binary; in the
// g++ builds it links with replay_main.cpp, which runs the target's seeds and a fixed set of
// pseudo-random inputs derived from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define GAUGE_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GAUGE_FUZZ_ASAN 1
#endif
#endif
#ifdef GAUGE_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// The seed corpus: a few inputs that reach the interesting paths. The build writes them to
// files for libFuzzer; the replay runner starts from them.
std::vector<Bytes> seeds();

// A failed check is a finding: say what failed and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition, what)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            ::fuzz::fail(__FILE__, __LINE__, std::string(#condition) + ": " + (what));             \
        }                                                                                          \
    } while (false)

// Reads an input as a stream of values; past its end every read gives zeros.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= uint32_t{byte()} << (8 * i);
        }
        return v;
    }
    uint64_t u64() { return uint64_t{u32()} | uint64_t{u32()} << 32; }
    // Any bit pattern: NaNs, infinities, subnormals and huge values included.
    double any_double() {
        const uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A value spread evenly over [low, high].
    double between(double low, double high) {
        return low + (high - low) * (static_cast<double>(u32()) / 4294967295.0);
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A text buffer of exactly char_count + 1 bytes as the host promises, followed by guard
// bytes that a callback must leave alone. Under AddressSanitizer the guards are poisoned,
// so a write past the buffer stops at the faulty instruction.
class GuardedText {
  public:
    static constexpr size_t GUARDS = 32;
    static constexpr char GUARD = '\x5A';

    explicit GuardedText(int char_count) : size_(static_cast<size_t>(char_count) + 1) {}
    ~GuardedText() { unpoison(); }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Fills the buffer with what a host may leave there, then arms the guards.
    char* arm(uint8_t fill) {
        unpoison();
        std::memset(bytes_, static_cast<char>(fill), size_);
        std::memset(bytes_ + size_, GUARD, GUARDS);
#ifdef GAUGE_FUZZ_ASAN
        ASAN_POISON_MEMORY_REGION(bytes_ + size_, GUARDS);
#endif
        return bytes_;
    }
    // After a callback: the guards intact, a NUL at char_count, exactly char_count printable
    // characters before it. Returns the text.
    std::string check(const char* who) {
        unpoison();
        for (size_t i = size_; i < size_ + GUARDS; ++i) {
            FUZZ_CHECK(bytes_[i] == GUARD, std::string(who) + " wrote past char_count + 1");
        }
        FUZZ_CHECK(bytes_[size_ - 1] == '\0', std::string(who) + " left no NUL at char_count");
        for (size_t i = 0; i + 1 < size_; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes_[i]);
            FUZZ_CHECK(c >= 0x20 && c < 0x7F, std::string(who) + " wrote a character " +
                                                  std::to_string(c) + " at " + std::to_string(i));
        }
        return std::string(bytes_, size_ - 1);
    }

  private:
    void unpoison() {
#ifdef GAUGE_FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(bytes_ + size_, GUARDS);
#endif
    }
    alignas(8) char bytes_[64 + GUARDS] = {};
    size_t size_;
};

// Appends a value's bytes to a seed.
inline void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
inline void put_double(Bytes& b, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(b, static_cast<uint32_t>(bits));
    put_u32(b, static_cast<uint32_t>(bits >> 32));
}
// The u32 that Reader::between maps to `fraction` of its interval.
inline uint32_t fraction_bits(double fraction) {
    return static_cast<uint32_t>(fraction * 4294967295.0 + 0.5);
}

} // namespace fuzz
