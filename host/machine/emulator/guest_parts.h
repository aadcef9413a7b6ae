// What the parts of the emulator share (guest*.cpp): the engine's own header, the registers
// every call starts with and checks, the segments of user code, and the words for a stop.
#pragma once

#include <unicorn/unicorn.h>

#include <string>

#include "host/machine/both_machines.h"
#include "host/machine/emulator/guest.h"

namespace gaugehost::guest_parts {

constexpr uint32_t STUB_SLOT = 16;
constexpr uint32_t ROUTINE_AREA_END = layout::STUBS + layout::STUBS_SIZE / 2;

// Values the callee-saved registers hold on entry to every call; any other value on
// return means the callee did not restore them.
struct SavedReg {
    int reg;
    const char* name;
    uint32_t canary;
};
inline constexpr SavedReg SAVED_REGS[] = {
    {UC_X86_REG_EBX, "EBX", CANARY_EBX},
    {UC_X86_REG_ESI, "ESI", CANARY_ESI},
    {UC_X86_REG_EDI, "EDI", CANARY_EDI},
    {UC_X86_REG_EBP, "EBP", CANARY_EBP},
};

// Segment descriptors: the one code segment and the data segments of user code (DPL 3),
// and a flat data segment of the kernel's that only the switch to user mode uses. Each is
// marked accessed, so that loading it never writes the (read-only) descriptor table.
constexpr uint8_t USER_CODE = 0xFB, USER_DATA = 0xF3, KERNEL_DATA = 0x93;
constexpr uint32_t CODE_SELECTOR = 1 << 3 | 3, DATA_SELECTOR = 2 << 3 | 3,
                   TEB_SELECTOR = 3 << 3 | 3, KERNEL_DATA_SELECTOR = 4 << 3;

struct Segment {
    int reg;
    uint32_t selector;
};
// What each call starts with, as Windows gives user code (GS unused).
inline constexpr Segment USER_SEGMENTS[] = {{UC_X86_REG_SS, DATA_SELECTOR},
                                            {UC_X86_REG_DS, DATA_SELECTOR},
                                            {UC_X86_REG_ES, DATA_SELECTOR},
                                            {UC_X86_REG_FS, TEB_SELECTOR},
                                            {UC_X86_REG_GS, 0}};

constexpr uint32_t DIRECTION_FLAG = 0x400;

// Throws for an error of the emulator's own: the host's fault, not the module's.
void check(uc_err err, const char* what);
// Whether an interrupt vector is one that an instruction raises on purpose (int3, into, int n).
bool software_interrupt(uint32_t number);
// The processor's name for an exception or interrupt vector.
std::string vector_name(uint32_t number);
// An access the emulator refused, as every machine words it.
const char* access_name(int type);

} // namespace gaugehost::guest_parts
