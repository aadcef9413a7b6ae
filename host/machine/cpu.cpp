/*
 * Decides which x86 processor each instruction needs and whether only the kernel may execute it,
 * by looking up Capstone's instruction ids and groups in the tables below. Disassembler wraps one
 * Capstone handle and one reused instruction buffer. sweep decodes a run of bytes into Decoded
 * records for a visitor, filling in the extension and privilege verdict of each. scan_code sweeps
 * every executable range, counts each extension's uses and where it first appears, and sorts them
 * by CPU. The --cpu names come from one array indexed by Cpu, which parse_cpu, cpu_names and
 * beyond_cpu all read.
 */
#include "host/machine/cpu.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <stdexcept>

#include "host/machine/emulator/guest.h"
#include "host/machine/emulator/untranslatable.h"
#include "host/machine/prefixes.h"

namespace gaugehost {

namespace {

constexpr const char* CPU_NAMES[] = {
    "i386",     "i486",  "pentium", "pentium-mmx", "pentium2", "pentium3", "pentium4",
    "prescott", "core2", "nehalem", "sandybridge", "haswell",  "none",
};
// One name per Cpu value including Unlisted ("none"), so cpu_name can index by the enum without a
// bounds check.
static_assert(std::size(CPU_NAMES) == size_t(Cpu::Unlisted) + 1);

// The one table of what each CPU brought. Capstone's groups are right for the SIMD sets;
// the rest it files under no group (bswap, cpuid, fxsave), under the FPU (fcomi, fisttp) or
// under MMX (the Pentium III's and Pentium 4's instructions on MMX registers), so those go
// by instruction.
constexpr Extension I486{"i486", Cpu::I486};
constexpr Extension PENTIUM{"Pentium", Cpu::Pentium};
constexpr Extension MMX{"MMX", Cpu::PentiumMmx};
constexpr Extension CMOV{"CMOV", Cpu::Pentium2};
// P6 and CMOV share a CPU with SEP and FXSR but keep their own names, so a report says which
// feature an instruction comes from and not only which processor.
constexpr Extension P6{"P6", Cpu::Pentium2};
constexpr Extension SEP{"SEP", Cpu::Pentium2};
constexpr Extension FXSR{"FXSR", Cpu::Pentium2};
constexpr Extension SSE{"SSE", Cpu::Pentium3};
constexpr Extension SSE2{"SSE2", Cpu::Pentium4};
constexpr Extension SSE3{"SSE3", Cpu::Prescott};
constexpr Extension SSSE3{"SSSE3", Cpu::Core2};
constexpr Extension SSE41{"SSE4.1", Cpu::Nehalem};
constexpr Extension SSE42{"SSE4.2", Cpu::Nehalem};
constexpr Extension POPCNT{"POPCNT", Cpu::Nehalem};
constexpr Extension RDTSCP{"RDTSCP", Cpu::Nehalem};
constexpr Extension AVX{"AVX", Cpu::SandyBridge};
constexpr Extension AES{"AES", Cpu::SandyBridge};
constexpr Extension PCLMUL{"PCLMUL", Cpu::SandyBridge};
constexpr Extension XSAVE{"XSAVE", Cpu::SandyBridge};
constexpr Extension AVX2{"AVX2", Cpu::Haswell};
constexpr Extension FMA{"FMA", Cpu::Haswell};
constexpr Extension BMI{"BMI1", Cpu::Haswell};
constexpr Extension BMI2{"BMI2", Cpu::Haswell};
constexpr Extension F16C{"F16C", Cpu::Haswell};
constexpr Extension LZCNT{"LZCNT", Cpu::Haswell};
constexpr Extension MOVBE{"MOVBE", Cpu::Haswell};
constexpr Extension RDRAND{"RDRAND", Cpu::Haswell};
constexpr Extension RTM{"RTM", Cpu::Haswell};
// These sit on Unlisted, the last enum value, so take() in extension_of prefers them over any
// listed CPU, and oldest_cpu yields Unlisted once any of them appears.
constexpr Extension NOW3D{"3DNow!", Cpu::Unlisted};
constexpr Extension AVX512{"AVX-512", Cpu::Unlisted};
constexpr Extension AMD{"AMD only", Cpu::Unlisted}; // SSE4a, XOP, FMA4, TBM, syscall
constexpr Extension LATER{"later than haswell", Cpu::Unlisted};
constexpr Extension VIRT{"VMX", Cpu::Unlisted};

// Several groups may point at one Extension, as every AVX-512 subset does; scan_code keys its
// counts by the Extension pointer, so those subsets add up to a single AVX-512 entry.
struct ByGroup {
    uint8_t group;
    const Extension* extension;
};
// Order does not matter: extension_of checks every entry against every group the instruction
// carries.
constexpr ByGroup BY_GROUP[] = {
    {X86_GRP_MMX, &MMX},       {X86_GRP_CMOV, &CMOV},     {X86_GRP_SSE1, &SSE},
    {X86_GRP_SSE2, &SSE2},     {X86_GRP_SSE3, &SSE3},     {X86_GRP_SSSE3, &SSSE3},
    {X86_GRP_SSE41, &SSE41},   {X86_GRP_SSE42, &SSE42},   {X86_GRP_AVX, &AVX},
    {X86_GRP_AES, &AES},       {X86_GRP_PCLMUL, &PCLMUL}, {X86_GRP_AVX2, &AVX2},
    {X86_GRP_FMA, &FMA},       {X86_GRP_BMI, &BMI},       {X86_GRP_BMI2, &BMI2},
    {X86_GRP_F16C, &F16C},     {X86_GRP_RTM, &RTM},       {X86_GRP_3DNOW, &NOW3D},
    {X86_GRP_AVX512, &AVX512}, {X86_GRP_CDI, &AVX512},    {X86_GRP_ERI, &AVX512},
    {X86_GRP_PFI, &AVX512},    {X86_GRP_DQI, &AVX512},    {X86_GRP_BWI, &AVX512},
    {X86_GRP_VLX, &AVX512},    {X86_GRP_SSE4A, &AMD},     {X86_GRP_XOP, &AMD},
    {X86_GRP_FMA4, &AMD},      {X86_GRP_TBM, &AMD},       {X86_GRP_SHA, &LATER},
    {X86_GRP_ADX, &LATER},     {X86_GRP_SGX, &LATER},     {X86_GRP_VM, &VIRT},
};

// An id can match here and through a group too; take() keeps the later CPU. For example, pshufw,
// which Capstone files under MMX (PentiumMmx), is listed here as SSE (Pentium3), so it is reported
// as SSE.
struct ById {
    unsigned id;
    const Extension* extension;
};
// Each id here overrides or adds to what Capstone's groups say; an instruction found in neither
// table nor in I386 becomes UNPLACED.
constexpr ById BY_ID[] = {
    {X86_INS_BSWAP, &I486},
    {X86_INS_CMPXCHG, &I486},
    {X86_INS_XADD, &I486},
    {X86_INS_INVD, &I486},
    {X86_INS_WBINVD, &I486},
    {X86_INS_INVLPG, &I486},
    {X86_INS_CPUID, &PENTIUM},
    {X86_INS_CMPXCHG8B, &PENTIUM},
    {X86_INS_RDTSC, &PENTIUM},
    {X86_INS_RDMSR, &PENTIUM},
    {X86_INS_WRMSR, &PENTIUM},
    {X86_INS_RSM, &PENTIUM},
    {X86_INS_FCOMI, &CMOV},
    {X86_INS_FCOMIP, &CMOV},
    {X86_INS_FUCOMI, &CMOV},
    {X86_INS_FUCOMIP, &CMOV},
    {X86_INS_RDPMC, &P6},
    {X86_INS_UD2, &P6},
    {X86_INS_SYSENTER, &SEP},
    {X86_INS_SYSEXIT, &SEP},
    {X86_INS_FXSAVE, &FXSR},
    {X86_INS_FXRSTOR, &FXSR},
    {X86_INS_PSHUFW, &SSE},
    {X86_INS_PAVGB, &SSE},
    {X86_INS_PAVGW, &SSE},
    {X86_INS_PEXTRW, &SSE},
    {X86_INS_PINSRW, &SSE},
    {X86_INS_PMAXSW, &SSE},
    {X86_INS_PMAXUB, &SSE},
    {X86_INS_PMINSW, &SSE},
    {X86_INS_PMINUB, &SSE},
    {X86_INS_PMOVMSKB, &SSE},
    {X86_INS_PMULHUW, &SSE},
    {X86_INS_PSADBW, &SSE},
    {X86_INS_MOVNTQ, &SSE},
    {X86_INS_MASKMOVQ, &SSE},
    {X86_INS_PADDQ, &SSE2},
    {X86_INS_PSUBQ, &SSE2},
    {X86_INS_PMULUDQ, &SSE2},
    {X86_INS_FISTTP, &SSE3},
    {X86_INS_POPCNT, &POPCNT},
    {X86_INS_RDTSCP, &RDTSCP},
    {X86_INS_XGETBV, &XSAVE},
    {X86_INS_XSETBV, &XSAVE},
    {X86_INS_XSAVE, &XSAVE},
    {X86_INS_XRSTOR, &XSAVE},
    {X86_INS_LZCNT, &LZCNT},
    {X86_INS_MOVBE, &MOVBE},
    {X86_INS_RDRAND, &RDRAND},
    {X86_INS_RDSEED, &LATER},
    {X86_INS_PREFETCHW, &NOW3D},
    {X86_INS_PREFETCH, &NOW3D},
    {X86_INS_SYSCALL, &AMD},
    {X86_INS_SYSRET, &AMD},
    // A hint on the P6 and later (their reserved nops), undefined before.
    {X86_INS_ENDBR32, &P6},
    {X86_INS_ENDBR64, &P6},
    {X86_INS_CLWB, &LATER},
    {X86_INS_CLFLUSHOPT, &LATER},
};

// What the 80386 and its x87 (the 387) execute: every instruction Capstone decodes is placed
// on a CPU, either here or by the tables above, and one that is in neither is refused under
// every --cpu but any rather than taken for an i386's.
constexpr unsigned I386[] = {
    X86_INS_AAA,         X86_INS_AAD,     X86_INS_AAM,     X86_INS_AAS,     X86_INS_ADC,
    X86_INS_ADD,         X86_INS_AND,     X86_INS_ARPL,    X86_INS_BOUND,   X86_INS_BSF,
    X86_INS_BSR,         X86_INS_BT,      X86_INS_BTC,     X86_INS_BTR,     X86_INS_BTS,
    X86_INS_CALL,        X86_INS_CBW,     X86_INS_CDQ,     X86_INS_CLC,     X86_INS_CLD,
    X86_INS_CLI,         X86_INS_CMC,     X86_INS_CMP,     X86_INS_CMPSB,   X86_INS_CMPSD,
    X86_INS_CMPSW,       X86_INS_CWD,     X86_INS_CWDE,    X86_INS_DAA,     X86_INS_DAS,
    X86_INS_DEC,         X86_INS_DIV,     X86_INS_ENTER,   X86_INS_HLT,     X86_INS_IDIV,
    X86_INS_IMUL,        X86_INS_IN,      X86_INS_INC,     X86_INS_INSB,    X86_INS_INSD,
    X86_INS_INSW,        X86_INS_INT,     X86_INS_INT1,    X86_INS_INT3,    X86_INS_INTO,
    X86_INS_IRET,        X86_INS_IRETD,   X86_INS_JAE,     X86_INS_JA,      X86_INS_JBE,
    X86_INS_JB,          X86_INS_JCXZ,    X86_INS_JECXZ,   X86_INS_JE,      X86_INS_JGE,
    X86_INS_JG,          X86_INS_JLE,     X86_INS_JL,      X86_INS_JMP,     X86_INS_JNE,
    X86_INS_JNO,         X86_INS_JNP,     X86_INS_JNS,     X86_INS_JO,      X86_INS_JP,
    X86_INS_JS,          X86_INS_LAHF,    X86_INS_LAR,     X86_INS_LCALL,   X86_INS_LDS,
    X86_INS_LEA,         X86_INS_LEAVE,   X86_INS_LES,     X86_INS_LFS,     X86_INS_LGS,
    X86_INS_LGDT,        X86_INS_LIDT,    X86_INS_LJMP,    X86_INS_LLDT,    X86_INS_LMSW,
    X86_INS_LODSB,       X86_INS_LODSD,   X86_INS_LODSW,   X86_INS_LOOP,    X86_INS_LOOPE,
    X86_INS_LOOPNE,      X86_INS_LSL,     X86_INS_LSS,     X86_INS_LTR,     X86_INS_MOV,
    X86_INS_MOVSB,       X86_INS_MOVSD,   X86_INS_MOVSW,   X86_INS_MOVSX,   X86_INS_MOVZX,
    X86_INS_MUL,         X86_INS_NEG,     X86_INS_NOP,     X86_INS_NOT,     X86_INS_OR,
    X86_INS_OUT,         X86_INS_OUTSB,   X86_INS_OUTSD,   X86_INS_OUTSW,   X86_INS_POP,
    X86_INS_POPAL,       X86_INS_POPAW,   X86_INS_POPF,    X86_INS_POPFD,   X86_INS_PUSH,
    X86_INS_PUSHAL,      X86_INS_PUSHAW,  X86_INS_PUSHF,   X86_INS_PUSHFD,  X86_INS_RCL,
    X86_INS_RCR,         X86_INS_RET,     X86_INS_RETF,    X86_INS_ROL,     X86_INS_ROR,
    X86_INS_SAHF,        X86_INS_SAL,     X86_INS_SALC,    X86_INS_SAR,     X86_INS_SBB,
    X86_INS_SCASB,       X86_INS_SCASD,   X86_INS_SCASW,   X86_INS_SETAE,   X86_INS_SETA,
    X86_INS_SETBE,       X86_INS_SETB,    X86_INS_SETE,    X86_INS_SETGE,   X86_INS_SETG,
    X86_INS_SETLE,       X86_INS_SETL,    X86_INS_SETNE,   X86_INS_SETNO,   X86_INS_SETNP,
    X86_INS_SETNS,       X86_INS_SETO,    X86_INS_SETP,    X86_INS_SETS,    X86_INS_SGDT,
    X86_INS_SHL,         X86_INS_SHLD,    X86_INS_SHR,     X86_INS_SHRD,    X86_INS_SIDT,
    X86_INS_SLDT,        X86_INS_SMSW,    X86_INS_STC,     X86_INS_STD,     X86_INS_STI,
    X86_INS_STOSB,       X86_INS_STOSD,   X86_INS_STOSW,   X86_INS_STR,     X86_INS_SUB,
    X86_INS_TEST,        X86_INS_VERR,    X86_INS_VERW,    X86_INS_WAIT,    X86_INS_XCHG,
    X86_INS_XLATB,       X86_INS_XOR,     X86_INS_CLTS,    X86_INS_F2XM1,   X86_INS_FABS,
    X86_INS_FADD,        X86_INS_FADDP,   X86_INS_FIADD,   X86_INS_FBLD,    X86_INS_FBSTP,
    X86_INS_FCHS,        X86_INS_FNCLEX,  X86_INS_FCOM,    X86_INS_FCOMP,   X86_INS_FCOMPP,
    X86_INS_FCOS,        X86_INS_FDECSTP, X86_INS_FDIV,    X86_INS_FDIVP,   X86_INS_FIDIV,
    X86_INS_FDIVR,       X86_INS_FDIVRP,  X86_INS_FIDIVR,  X86_INS_FFREE,   X86_INS_FICOM,
    X86_INS_FICOMP,      X86_INS_FILD,    X86_INS_FINCSTP, X86_INS_FNINIT,  X86_INS_FIST,
    X86_INS_FISTP,       X86_INS_FLD,     X86_INS_FLD1,    X86_INS_FLDL2T,  X86_INS_FLDL2E,
    X86_INS_FLDPI,       X86_INS_FLDLG2,  X86_INS_FLDLN2,  X86_INS_FLDZ,    X86_INS_FLDCW,
    X86_INS_FLDENV,      X86_INS_FMUL,    X86_INS_FMULP,   X86_INS_FIMUL,   X86_INS_FNOP,
    X86_INS_FPATAN,      X86_INS_FPREM,   X86_INS_FPREM1,  X86_INS_FPTAN,   X86_INS_FRNDINT,
    X86_INS_FRSTOR,      X86_INS_FNSAVE,  X86_INS_FSCALE,  X86_INS_FSETPM,  X86_INS_FSIN,
    X86_INS_FSINCOS,     X86_INS_FSQRT,   X86_INS_FST,     X86_INS_FSTP,    X86_INS_FNSTCW,
    X86_INS_FNSTENV,     X86_INS_FNSTSW,  X86_INS_FSUB,    X86_INS_FSUBP,   X86_INS_FISUB,
    X86_INS_FSUBR,       X86_INS_FSUBRP,  X86_INS_FISUBR,  X86_INS_FTST,    X86_INS_FUCOM,
    X86_INS_FUCOMP,      X86_INS_FUCOMPP, X86_INS_FXAM,    X86_INS_FXCH,    X86_INS_FXTRACT,
    X86_INS_FYL2X,       X86_INS_FYL2XP1, X86_INS_FFREEP,  X86_INS_FSTPNCE, X86_INS_FDISI8087_NOP,
    X86_INS_FENI8087_NOP};
// Returned for an instruction no table places; its CPU is Unlisted, so it exceeds every --cpu
// limit instead of passing as an i386 instruction.
constexpr Extension UNPLACED{"no CPU gaugehost can place", Cpu::Unlisted};

// What only the kernel (ring 0) may execute. A module runs as user code, where the processor
// refuses each of these; the table names the instruction when it does. Reading or writing a
// control or debug register is a mov, found by its operands.
constexpr unsigned PRIVILEGED[] = {
    X86_INS_HLT,      X86_INS_CLI,     X86_INS_STI,    X86_INS_IN,     X86_INS_INSB,
    X86_INS_INSW,     X86_INS_INSD,    X86_INS_OUT,    X86_INS_OUTSB,  X86_INS_OUTSW,
    X86_INS_OUTSD,    X86_INS_LGDT,    X86_INS_LIDT,   X86_INS_LLDT,   X86_INS_LTR,
    X86_INS_LMSW,     X86_INS_CLTS,    X86_INS_INVD,   X86_INS_WBINVD, X86_INS_INVLPG,
    X86_INS_INVLPGA,  X86_INS_INVPCID, X86_INS_RDMSR,  X86_INS_WRMSR,  X86_INS_RDPMC,
    X86_INS_SYSENTER, X86_INS_SYSEXIT, X86_INS_SYSRET, X86_INS_SWAPGS, X86_INS_RSM,
    X86_INS_MONITOR,  X86_INS_MWAIT,   X86_INS_XSETBV, X86_INS_CLAC,   X86_INS_STAC,
    X86_INS_XSAVES,   X86_INS_XRSTORS,
};

// Whether the instruction loads a segment register (pop es, mov ss, lfs, ...): user code may,
// and a bad selector faults as a general-protection fault of user code, whatever group
// Capstone files the instruction under.
bool loads_segment(const cs_insn& insn) {
    // Only the five far-pointer loads always load a segment register; pop and mov do so only when
    // a segment register is their destination.
    switch (insn.id) {
    case X86_INS_LDS:
    case X86_INS_LES:
    case X86_INS_LFS:
    case X86_INS_LGS:
    case X86_INS_LSS:
        return true;
    case X86_INS_POP:
    case X86_INS_MOV: {
        // Capstone lists the destination first, so mov ds, ax counts here and mov ax, ds does not.
        const cs_x86_op& target = insn.detail->x86.operands[0];
        return insn.detail->x86.op_count > 0 && target.type == X86_OP_REG &&
               (target.reg == X86_REG_ES || target.reg == X86_REG_SS || target.reg == X86_REG_DS ||
                target.reg == X86_REG_FS || target.reg == X86_REG_GS);
    }
    default:
        return false;
    }
}

// The checks run in order. Segment loads come first so they are never reported as privileged,
// whatever Capstone says. Then come the explicit list, Capstone's privilege and VM groups, and
// finally a mov that touches a control or debug register.
bool privileged(const cs_insn& insn) {
    if (loads_segment(insn)) {
        return false;
    }
    if (std::find(std::begin(PRIVILEGED), std::end(PRIVILEGED), insn.id) != std::end(PRIVILEGED)) {
        return true;
    }
    for (uint8_t i = 0; i < insn.detail->groups_count; ++i) {
        if (insn.detail->groups[i] == X86_GRP_PRIVILEGE || insn.detail->groups[i] == X86_GRP_VM) {
            return true;
        }
    }
    if (insn.id == X86_INS_MOV) {
        for (uint8_t i = 0; i < insn.detail->x86.op_count; ++i) {
            const cs_x86_op& op = insn.detail->x86.operands[i];
            // Every Capstone register numbered from CR0 to DR15 counts as a control or debug
            // register here.
            if (op.type == X86_OP_REG && op.reg >= X86_REG_CR0 && op.reg <= X86_REG_DR15) {
                return true;
            }
        }
    }
    return false;
}

// The extension an instruction belongs to, the latest where it is filed under several.
const Extension* extension_of(const cs_insn& insn) {
    // pause is a hint every x86 runs as nop, although Capstone files it under SSE2.
    if (insn.id == X86_INS_PAUSE) {
        // A null extension means the i386's own, so pause never raises the CPU a module needs.
        return nullptr;
    }
    // The multi-byte nop (0F 1F) came with the Pentium Pro; the one-byte nop is the i386's.
    if (insn.id == X86_INS_NOP && insn.detail->x86.opcode[0] == 0x0F) {
        // Both nops share X86_INS_NOP; the first opcode byte tells the two encodings apart.
        return &P6;
    }
    const Extension* found = nullptr;
    // Keeps the extension with the highest CPU. On a tie the first one found stays, because the
    // comparison is strict, and BY_ID is searched before BY_GROUP.
    auto take = [&](const Extension* e) {
        if (found == nullptr || e->cpu > found->cpu) {
            found = e;
        }
    };
    for (const ById& b : BY_ID) {
        if (b.id == insn.id) {
            take(b.extension);
        }
    }
    for (uint8_t i = 0; i < insn.detail->groups_count; ++i) {
        for (const ByGroup& b : BY_GROUP) {
            if (b.group == insn.detail->groups[i]) {
                take(b.extension);
            }
        }
    }
    // A null result is trusted only for instructions listed in I386; any other id no table placed
    // is reported as UNPLACED.
    if (found == nullptr &&
        std::find(std::begin(I386), std::end(I386), insn.id) == std::end(I386)) {
        return &UNPLACED;
    }
    return found;
}

} // namespace

// Unlisted maps to "none", so this never reads past the array.
const char* cpu_name(Cpu cpu) {
    return CPU_NAMES[size_t(cpu)];
}

// "any" yields no limit. The loop stops before Unlisted, so "none" is refused like any unknown
// name, and the error lists the accepted ones.
std::optional<Cpu> parse_cpu(const std::string& name) {
    if (name == "any") {
        return std::nullopt;
    }
    for (size_t i = 0; i < size_t(Cpu::Unlisted); ++i) {
        if (name == CPU_NAMES[i]) {
            return Cpu(i);
        }
    }
    throw BadInput("--cpu \"" + name + "\" is none of " + cpu_names());
}

// Produces "i386, i486, pentium, ..., haswell, any", with "none" left out.
std::string cpu_names() {
    std::string names;
    for (size_t i = 0; i < size_t(Cpu::Unlisted); ++i) {
        names += std::string(CPU_NAMES[i]) + ", ";
    }
    return names + "any";
}

// An Unlisted extension has no CPU to name, so the message says "no listed CPU" in place of "<cpu>
// and later".
std::string beyond_cpu(const std::string& mnemonic, uint32_t address, const Extension& extension,
                       Cpu limit) {
    const std::string era = extension.cpu == Cpu::Unlisted
                                ? "no listed CPU"
                                : std::string(cpu_name(extension.cpu)) + " and later";
    return mnemonic + " at " + hex32(address) + " (" + extension.name + ", " + era +
           "), beyond --cpu " + cpu_name(limit);
}

// Detail mode is required: extension_of and privileged read groups, operands and opcode bytes from
// insn.detail. cs_malloc allocates the one instruction buffer every sweep reuses, which is why a
// Decoded's strings last only for the current step.
Disassembler::Disassembler() {
    csh h = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &h) != CS_ERR_OK) {
        throw std::runtime_error("Capstone cannot disassemble 32-bit x86");
    }
    // The handle is stored as size_t so the header need not include Capstone; csh is a size_t in
    // Capstone.
    handle_ = h;
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    insn_ = cs_malloc(h);
}

// The buffer is freed while the handle is still open; cs_close takes a pointer and clears the
// handle, hence the local copy.
Disassembler::~Disassembler() {
    cs_free(insn_, 1);
    csh h = handle_;
    cs_close(&h);
}

void Disassembler::sweep(const uint8_t* bytes, size_t size, uint32_t address,
                         const std::function<bool(const Decoded&)>& visit) {
    // cs_disasm_iter advances a 64-bit address, so the 32-bit guest address is widened here and
    // narrowed again for each Decoded.
    uint64_t at = address;
    while (size > 0) {
        // A fresh Decoded each step keeps an undecodable byte's extension null and privileged
        // false.
        Decoded d;
        d.address = uint32_t(at);
        // On success Capstone advances bytes, size and at itself; on failure they are advanced by
        // one byte by hand, so a stray byte costs one step and the sweep goes on.
        if (cs_disasm_iter(handle_, &bytes, &size, &at, insn_)) {
            d.size = insn_->size;
            d.mnemonic = insn_->mnemonic;
            d.extension = extension_of(*insn_);
            d.operands = insn_->op_str;
            d.privileged = privileged(*insn_);
        } else {
            d.size = 1;
            d.mnemonic = "(undecodable)";
            d.decoded = false;
            ++bytes;
            --size;
            ++at;
        }
        // Returning false from visit ends the sweep before the bytes run out.
        if (!visit(d)) {
            return;
        }
    }
}

// Starts at I386, so a scan with no extension uses needs only the i386; any Unlisted use makes the
// answer Unlisted.
Cpu CodeScan::oldest_cpu() const {
    Cpu oldest = Cpu::I386;
    for (const ExtensionUse& u : uses) {
        oldest = std::max(oldest, u.extension->cpu);
    }
    return oldest;
}

// Leading legacy prefixes are skipped; only lock is named, the others are dropped from the text.
// The rest is decoded at address 0, and only its first instruction is used. For example, a lock
// prefix before fsin gives "lock fsin"; if nothing after the prefixes decodes, the result ends in
// "(undecodable)".
std::string describe_invalid_instruction(const uint8_t* bytes, size_t size) {
    std::string prefixes;
    size_t at = 0;
    while (at < size && legacy_prefix(bytes[at])) {
        prefixes += bytes[at] == LOCK_PREFIX ? "lock " : "";
        ++at;
    }
    std::string rest = "(undecodable)";
    Disassembler().sweep(bytes + at, size - at, 0, [&](const Decoded& d) {
        if (d.decoded) {
            // With no operands there is no trailing space, as with "lock fsin".
            rest = std::string(d.mnemonic) + (*d.operands != '\0' ? " " : "") + d.operands;
        }
        return false;
    });
    return prefixes + rest;
}

CodeScan scan_code(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& code) {
    CodeScan scan;
    // Keyed by Extension pointer, so each extension gets one entry. try_emplace keeps the first
    // address and mnemonic seen and only bumps the count after that.
    std::map<const Extension*, ExtensionUse> uses;
    Disassembler disassembler;
    for (const auto& range : code) {
        // Named apart: clang before 16 lets no lambda capture a structured binding.
        const uint32_t address = range.first;
        const std::vector<uint8_t>& bytes = range.second;
        disassembler.sweep(bytes.data(), bytes.size(), address, [&](const Decoded& d) {
            if (!d.decoded) {
                ++scan.undecoded_bytes;
                // The offset of the undecodable byte within this range, so the invalid-instruction
                // check reads from that byte to the range's end.
                const size_t at = d.address - address;
                // The counter advances only for bytes that invalid_instruction accepts; its old
                // value of 0 picks the first of those for first_invalid.
                if (invalid_instruction(bytes.data() + at, bytes.size() - at) &&
                    scan.invalid_instructions++ == 0) {
                    scan.first_invalid =
                        describe_invalid_instruction(bytes.data() + at, bytes.size() - at) +
                        " at " + hex32(d.address);
                }
                return true;
            }
            ++scan.instructions;
            if (d.extension != nullptr) {
                ++uses.try_emplace(d.extension, ExtensionUse{d.extension, d.address, d.mnemonic, 0})
                      .first->second.count;
            }
            return true;
        });
    }
    // The map is ordered by pointer value, which means nothing, so the uses are sorted afterwards.
    for (auto& [extension, use] : uses) {
        scan.uses.push_back(std::move(use));
    }
    // Sorted by CPU, then by name within a CPU, as CodeScan promises; P6, CMOV, SEP and FXSR all
    // share Pentium2 and so come out alphabetically.
    std::sort(scan.uses.begin(), scan.uses.end(), [](const ExtensionUse& a, const ExtensionUse& b) {
        return a.extension->cpu != b.extension->cpu
                   ? a.extension->cpu < b.extension->cpu
                   : std::string(a.extension->name) < b.extension->name;
    });
    return scan;
}

} // namespace gaugehost
