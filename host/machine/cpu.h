// Which x86 processor a module needs: every instruction mapped to the oldest Intel CPU that
// has it, for a linear sweep of the module's executable sections and for each block of code
// the guest executes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct cs_insn;

namespace gaugehost {

// Intel's processors in the order their instruction sets grew. Unlisted stands for
// instructions no listed CPU has (3DNow!, AVX-512, AMD's own extensions).
enum class Cpu : uint8_t {
    I386, // with the 387: the x87 FPU as the base
    I486,
    Pentium,
    PentiumMmx,
    Pentium2, // the Pentium Pro's additions and MMX
    Pentium3,
    Pentium4,
    Prescott,
    Core2,
    Nehalem,
    SandyBridge,
    Haswell,
    Unlisted,
};

// The --cpu name of a CPU ("pentium2"); Unlisted is "none".
const char* cpu_name(Cpu cpu);
// The CPU a --cpu value names, or nothing for "any" (no check). Throws BadInput.
std::optional<Cpu> parse_cpu(const std::string& name);
// Every --cpu name, comma-separated, "any" last.
std::string cpu_names();

// A set of instructions one CPU brought, as a programmer's manual names it ("SSE2").
struct Extension {
    const char* name;
    Cpu cpu;
};

// One instruction of a sweep. extension is null for the i386's own instructions; a byte
// where nothing decodes comes as a one-byte instruction with decoded false. mnemonic lives
// as long as the sweep's current step.
struct Decoded {
    uint32_t address = 0;
    uint32_t size = 0;
    const char* mnemonic = "";
    const Extension* extension = nullptr;
    bool decoded = true;
    const char* operands = ""; // lives as long as mnemonic
    bool privileged = false;   // only the kernel may execute it
};

// "cvtsi2sd at 0x10001234 (SSE2, pentium4 and later), beyond --cpu pentium"
std::string beyond_cpu(const std::string& mnemonic, uint32_t address, const Extension& extension,
                       Cpu limit);

// An instruction a processor refuses as invalid, which Capstone does not decode, named by its
// prefixes and what follows them: "lock fsin".
std::string describe_invalid_instruction(const uint8_t* bytes, size_t size);

// A Capstone handle for 32-bit x86 with instruction details.
class Disassembler {
  public:
    Disassembler();
    ~Disassembler();
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    // Decodes bytes (at guest address) one instruction after another, skipping one byte
    // where none decodes, and hands each to visit until it returns false.
    void sweep(const uint8_t* bytes, size_t size, uint32_t address,
               const std::function<bool(const Decoded&)>& visit);

  private:
    size_t handle_ = 0;
    ::cs_insn* insn_ = nullptr;
};

// How often a module's code uses one extension, and where first.
struct ExtensionUse {
    const Extension* extension;
    uint32_t first_address;
    std::string first_mnemonic;
    uint64_t count;
};

// What a linear sweep of a module's executable code found.
struct CodeScan {
    uint64_t instructions = 0;
    uint64_t undecoded_bytes = 0;   // data among the code, or bytes no CPU decodes
    std::vector<ExtensionUse> uses; // by CPU, then by name
    // Instructions a processor refuses as invalid (a lock prefix on one that cannot take it,
    // a far call through a register), and the first: "lock fsin at 0x10001234".
    uint64_t invalid_instructions = 0;
    std::string first_invalid;
    // The oldest CPU that has every instruction found.
    Cpu oldest_cpu() const;
};

// Sweeps the bytes of each executable range (address, bytes).
CodeScan scan_code(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& code);

} // namespace gaugehost
