// The x87 instructions gaugehost computes on the host's own x87 give, inside the emulated
// machine, exactly what this machine's x87 gives: each runs in the guest and natively over
// a table of edge operands and pseudo-random 80-bit ones, under every control word, and the
// two leave the same registers, tags and status word (condition codes and exception flags).
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/machine/emulator/guest.h"
#include "host/machine/emulator/x87.h"

namespace {

using gaugehost::Guest;
using gaugehost::X87State;
using Bytes = std::vector<uint8_t>;

struct F80 {
    uint64_t mantissa;
    uint16_t sign_exponent;
};

constexpr uint64_t J = 1ull << 63; // the explicit integer bit
constexpr uint16_t BIAS = 0x3FFF;

// Both signs of: zeros, denormals, pseudo-denormals, the smallest and largest normals,
// infinities, quiet and signalling NaNs, pseudo-infinities and pseudo-NaNs and unnormals
// (invalid operands since the 387), values about 2^63 (where FSIN and FCOS give up), about
// pi, pi/2 and 2 pi, 360 and 1e17 (whose remainder a double gets wrong), 1e300, integers
// at the edges of 16, 32 and 64 bits, and halves for rounding.
std::vector<F80> edge_values() {
    const F80 magnitudes[] = {
        {0, 0},
        {1, 0},
        {J - 1, 0},
        {J, 0},
        {J, 1},
        {~0ull, 0x7FFE},
        {J, 0x7FFF},
        {J | 1ull << 62, 0x7FFF},
        {J | 1, 0x7FFF},
        {0, 0x7FFF},
        {1ull << 62, 0x7FFF},
        {1ull << 62, BIAS},
        {J, BIAS},
        {J | 1, BIAS},
        {~0ull, BIAS - 1},
        {J, BIAS - 1},
        {0xC000000000000000ull, BIAS - 1},
        {0xA000000000000000ull, BIAS + 1},
        {0xC90FDAA22168C235ull, BIAS},
        {0xC90FDAA22168C235ull, BIAS + 1},
        {0xC90FDAA22168C235ull, BIAS + 2},
        {0xB400000000000000ull, BIAS + 8},
        {0xB1A2BC2EC5000000ull, BIAS + 56},
        {0xBF3C3CD8E4C9D4DFull, BIAS + 996},
        {~0ull, BIAS + 62},
        {J, BIAS + 63},
        {J | 1, BIAS + 63},
        {J, BIAS + 64},
        {0xFFFF000000000000ull, BIAS + 15},
        {0xFFFFFFFF00000000ull, BIAS + 31},
        {J, BIAS + 31},
        {J, BIAS - 64},
    };
    std::vector<F80> values;
    for (const int sign : {0, 0x8000}) {
        for (const F80& m : magnitudes) {
            values.push_back({m.mantissa, uint16_t(m.sign_exponent | sign)});
        }
    }
    return values;
}

// Any bit pattern, most with the integer bit set, half with exponents within 2^70 of 1.
std::vector<F80> random_values(size_t count) {
    std::mt19937_64 random(87); // its sequence is fixed by the standard
    std::vector<F80> values;
    for (size_t i = 0; i < count; ++i) {
        uint64_t m = random();
        uint16_t se = uint16_t(random());
        if (random() % 8 != 0) {
            m |= J;
        }
        if (random() % 2 != 0) {
            se = uint16_t((se & 0x8000) | (BIAS - 70 + random() % 141));
        }
        values.push_back({m, se});
    }
    return values;
}

// 24, 53 and 64 bits under each rounding with every exception masked, and one with none.
std::vector<uint16_t> control_words() {
    std::vector<uint16_t> words;
    for (const int precision : {0, 2, 3}) {
        for (const int rounding : {0, 1, 2, 3}) {
            words.push_back(uint16_t(0x007F | precision << 8 | rounding << 10));
        }
    }
    words.push_back(0x0340);
    return words;
}

// Which registers hold a value: ST(0) and ST(1), ST(0) alone, none, all eight.
constexpr uint16_t TWO = 0x0FFF, ONE = 0xCFFF, NONE = 0xFFFF, ALL = 0;

// TOP is 6: ST(i) is physical register (6 + i) mod 8, so a push has room and a pop wraps.
X87State state(uint16_t control, uint16_t tags, const F80& a, const F80& b) {
    X87State s{};
    s.control = control;
    s.status = 6 << 11;
    s.tags = tags;
    for (int i = 0; i < 8; ++i) {
        const F80& v = i == 0 ? a : i == 1 ? b : F80{0xA5A5A5A5A5A5A5A5ull * uint64_t(i), 0x3FF0};
        std::memcpy(s.st[i], &v.mantissa, 8);
        std::memcpy(s.st[i] + 8, &v.sign_exponent, 2);
    }
    return s;
}

std::string show(const uint8_t (&v)[10]) {
    uint16_t se;
    uint64_t m;
    std::memcpy(&m, v, 8);
    std::memcpy(&se, v + 8, 2);
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%016llx", se, static_cast<unsigned long long>(m));
    return text;
}

std::string show(const X87State& s) {
    char text[64];
    std::snprintf(text, sizeof text, "cw %04x sw %04x tags %04x st:", s.control, s.status, s.tags);
    std::string out = text;
    for (const auto& r : s.st) {
        out += " " + show(r);
    }
    return out;
}

// What an instruction determines: the FPU's instruction and operand pointers are left out.
bool same(const X87State& a, const X87State& b) {
    return a.control == b.control && a.status == b.status && a.tags == b.tags &&
           std::memcmp(a.st, b.st, sizeof a.st) == 0;
}

constexpr uint32_t CODE = 0x30000000;
constexpr uint32_t STATES = gaugehost::layout::HEAP;
constexpr uint32_t MAX_CASES = 8000; // within the heap

// Guest code that runs one instruction over n states: for each, frstor, the instruction,
// fnsave to the same place.
Bytes loop_over_states(uint8_t op, uint8_t modrm) {
    return {0x8B, 0x74,  0x24, 0x04, // mov esi, [esp+4]: the states
            0x8B, 0x4C,  0x24, 0x08, // mov ecx, [esp+8]: how many
            0xDD, 0x26,              // frstor [esi]
            op,   modrm,             // the instruction
            0xDD, 0x36,              // fnsave [esi]
            0x83, 0xC6,  108,        // add esi, 108
            0x49,                    // dec ecx
            0x75, 0xF4,              // jnz frstor
            0xC3};                   // ret
}

class X87 : public testing::Test {
  protected:
    // One guest for every case; its loops are in code that is read-only once written, as a
    // module's is.
    static void SetUpTestSuite() {
        guest_ = new Guest();
        guest_->map(CODE, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
    }
    static void TearDownTestSuite() {
        delete guest_;
        guest_ = nullptr;
    }

    // The loop for one instruction, written where the next one goes and then made
    // executable (and so scanned).
    static uint32_t loop_for(uint8_t op, uint8_t modrm) {
        const Bytes code = loop_over_states(op, modrm);
        const uint32_t at = CODE + next_;
        next_ += 32;
        guest_->write(at, code.data(), uint32_t(code.size()));
        guest_->protect(CODE, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
        return at;
    }

    // Runs the instruction over the states in the guest and natively; "" when every state
    // came out the same, else the first few that did not.
    static std::string differences(uint8_t op, uint8_t modrm, const std::vector<X87State>& in) {
        const uint32_t fn = loop_for(op, modrm);
        std::string out;
        int shown = 0;
        for (size_t from = 0; from < in.size(); from += MAX_CASES) {
            const uint32_t n = uint32_t(std::min<size_t>(MAX_CASES, in.size() - from));
            guest_->write(STATES, &in[from], n * uint32_t(sizeof(X87State)));
            // Ten instructions a case, and the host's work for its one x87 instruction, which
            // counts as many more.
            const auto outcome = guest_->call(fn, {STATES, n}, 64 * uint64_t(n) + 10);
            if (outcome.stop != gaugehost::StopKind::Returned) {
                return "the guest stopped: " + outcome.message;
            }
            std::vector<X87State> emulated(n);
            guest_->read(STATES, emulated.data(), n * uint32_t(sizeof(X87State)));
            for (uint32_t i = 0; i < n; ++i) {
                X87State native = in[from + i];
                gaugehost::run_on_host_x87(op, modrm, native);
                if (!same(emulated[i], native) && shown++ < 5) {
                    out += "\n  from    " + show(in[from + i]) + "\n  guest   " +
                           show(emulated[i]) + "\n  native  " + show(native);
                }
            }
        }
        return out;
    }

    static Guest* guest_;
    static uint32_t next_;
};

Guest* X87::guest_ = nullptr;
uint32_t X87::next_ = 0;

struct Instruction {
    const char* name;
    uint8_t op, modrm;
};

// Every edge operand against half the edge magnitudes under the usual control word; each edge
// operand under every control word, and with the stack holding it alone, empty and full;
// pseudo-random pairs, taking the control words in turn. (The emulator's FNSAVE takes tens of
// microseconds: the cases are as many as a few seconds allow.)
std::vector<X87State> every_case() {
    const auto edges = edge_values();
    const auto randoms = random_values(780);
    const auto words = control_words();
    std::vector<X87State> cases;
    for (const F80& a : edges) {
        const size_t half = edges.size() / 2; // the positive ones, then the negative
        // Half the magnitudes (the other half for the next operand), the signs in turn.
        for (size_t m = size_t(&a - edges.data()) % 2; m < half; m += 2) {
            cases.push_back(
                state(gaugehost::DEFAULT_X87_CONTROL, TWO, a, edges[m + m / 2 % 2 * half]));
        }
        for (const uint16_t cw : words) {
            cases.push_back(state(cw, TWO, a, edges[(&a - edges.data() + 5) % edges.size()]));
        }
        for (const uint16_t tags : {ONE, NONE, ALL}) {
            cases.push_back(state(gaugehost::DEFAULT_X87_CONTROL, tags, a, edges[3]));
        }
    }
    for (size_t i = 0; i < randoms.size(); ++i) {
        cases.push_back(
            state(words[i % words.size()], TWO, randoms[i], randoms[(i * 7 + 3) % randoms.size()]));
    }
    return cases;
}

const Instruction INSTRUCTIONS[] = {
    {"fprem", 0xD9, 0xF8},   {"fprem1", 0xD9, 0xF5},  {"fsin", 0xD9, 0xFE},
    {"fcos", 0xD9, 0xFF},    {"fsincos", 0xD9, 0xFB}, {"fptan", 0xD9, 0xF2},
    {"fpatan", 0xD9, 0xF3},  {"f2xm1", 0xD9, 0xF0},   {"fyl2x", 0xD9, 0xF1},
    {"fyl2xp1", 0xD9, 0xF9}, {"fscale", 0xD9, 0xFD},  {"fxtract", 0xD9, 0xF4},
    {"frndint", 0xD9, 0xFC}, {"fsqrt", 0xD9, 0xFA},   {"ftst", 0xD9, 0xE4},
    {"fxam", 0xD9, 0xE5},    {"fcom", 0xD8, 0xD1},    {"fcomp", 0xD8, 0xD9},
    {"fucom", 0xDD, 0xE1},   {"fucomp", 0xDD, 0xE9},  {"fcompp", 0xDE, 0xD9},
    {"fucompp", 0xDA, 0xE9},
};

TEST_F(X87, EachInstructionGivesTheHostsResult) {
    const auto cases = every_case();
    for (const Instruction& i : INSTRUCTIONS) {
        EXPECT_EQ(differences(i.op, i.modrm, cases), "") << i.name;
    }
}

// The register forms of the comparisons, each register once: the same table of code the
// host runs them from.
TEST_F(X87, EveryRegisterFormOfTheComparisons) {
    const auto edges = edge_values();
    std::vector<X87State> cases;
    for (const F80& a : edges) {
        for (size_t b = 0; b < edges.size(); b += 9) {
            cases.push_back(state(gaugehost::DEFAULT_X87_CONTROL, ALL, a, edges[b]));
        }
    }
    for (const int first : {0xD8D0, 0xDDE0}) { // fcom and fcomp, fucom and fucomp
        for (int i = 0; i < 16; ++i) {
            const uint8_t op = uint8_t(first >> 8), modrm = uint8_t((first & 0xFF) + i);
            ASSERT_TRUE(gaugehost::host_computed(op, modrm));
            EXPECT_EQ(differences(op, modrm, cases), "")
                << std::hex << int(op) << " " << int(modrm);
        }
    }
}

// What the emulator alone gets wrong: FPREM of 1e17 by 360 is 280 (the remainder of the
// double nearest the quotient is 288), and FSIN of 2^62 is the sine the 66-bit pi gives.
// The instruction is also found where code is written after its memory became executable
// (in writable code), behind prefixes, and among more such instructions than get a hook each.
TEST(X87Intercept, RemainderOf1e17By360Is280InEveryKindOfCode) {
    const F80 e17 = {0xB1A2BC2EC5000000ull, BIAS + 56}, d360 = {0xB400000000000000ull, BIAS + 8};
    struct Code {
        const char* what;
        uint32_t perms_before_writing;
        Bytes prefix;
        uint32_t after_fsins; // bytes of fsin before the code, which starts after them
    };
    const Code codes[] = {
        {"read-only code", UC_PROT_READ | UC_PROT_WRITE, {}, 0},
        {"writable code, written after", UC_PROT_ALL, {}, 0},
        {"behind prefixes", UC_PROT_READ | UC_PROT_WRITE, {0x66, 0x2E}, 0},
        {"code crowded with such instructions", UC_PROT_READ | UC_PROT_WRITE, {}, 0xC00},
    };
    for (const Code& c : codes) {
        Guest g;
        g.map(CODE, 0x1000, c.perms_before_writing);
        for (uint32_t at = 0; at < c.after_fsins; at += 2) {
            const uint8_t fsin[2] = {0xD9, 0xFE};
            g.write(CODE + at, fsin, 2);
        }
        Bytes code = {0x8B, 0x74, 0x24, 0x04, 0xDD, 0x26}; // mov esi, [esp+4]; frstor [esi]
        code.insert(code.end(), c.prefix.begin(), c.prefix.end());
        const Bytes rest = {0xD9, 0xF8, 0xDD, 0x36, 0xC3}; // fprem; fnsave [esi]; ret
        code.insert(code.end(), rest.begin(), rest.end());
        g.write(CODE + c.after_fsins, code.data(), uint32_t(code.size()));
        if (c.perms_before_writing != UC_PROT_ALL) {
            g.protect(CODE, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
        }
        const X87State in = state(gaugehost::DEFAULT_X87_CONTROL, TWO, e17, d360);
        g.write(STATES, &in, sizeof in);
        ASSERT_EQ(g.call(CODE + c.after_fsins, {STATES}, 100).stop, gaugehost::StopKind::Returned)
            << c.what;
        X87State out;
        g.read(STATES, &out, sizeof out);
        EXPECT_EQ(show(out.st[0]), show(state(0, 0, {0x8C00000000000000ull, BIAS + 8}, {}).st[0]))
            << c.what;
        EXPECT_EQ(out.status & 0x4700, 0x0200) << c.what; // complete, quotient ends in 001
    }
}

// A real x87 takes a pending unmasked exception at the next instruction, before running it.
TEST(X87Intercept, APendingUnmaskedExceptionIsAnX87Error) {
    Guest g;
    g.map(CODE, 0x1000, UC_PROT_READ | UC_PROT_WRITE);
    const Bytes code = {0x8B, 0x74, 0x24, 0x04, 0xDD, 0x26, 0xD9, 0xFE, 0xC3};
    g.write(CODE, code.data(), uint32_t(code.size()));
    g.protect(CODE, 0x1000, UC_PROT_READ | UC_PROT_EXEC);
    X87State in = state(0x0340, TWO, {J, BIAS}, {J, BIAS});
    in.status |= 0x0020 | 0x0080; // precision, unmasked, and the summary bit
    g.write(STATES, &in, sizeof in);
    const auto outcome = g.call(CODE, {STATES}, 100);
    EXPECT_EQ(outcome.stop, gaugehost::StopKind::Fault);
    EXPECT_EQ(outcome.message,
              "x87 floating-point error at " + gaugehost::hex32(CODE + 6) + " ('fsin')");
}

} // namespace
