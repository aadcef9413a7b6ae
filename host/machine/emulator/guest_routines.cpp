// Host routines: the stubs the module calls, and each routine run for it.
#include "host/machine/emulator/guest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/machine/emulator/guest_parts.h"
#include "host/machine/emulator/untranslatable.h"
#include "host/machine/stop_text.h"

namespace gaugehost {

using namespace guest_parts;

// Stubs are STUB_SLOT bytes apart from STUBS, with slot 0 unused, so routine i has its stub at
// STUBS + STUB_SLOT*(i+1). A stub is only a return: ret imm16 pops the arguments of a stdcall
// routine that takes any, and a plain ret serves all others. The host's work runs from on_block
// when the stub's block starts.
uint32_t Guest::add_routine(HostRoutine routine) {
    const uint32_t stub = layout::STUBS + STUB_SLOT * uint32_t(routines_.size() + 1);
    if (stub + STUB_SLOT > ROUTINE_AREA_END) {
        throw std::runtime_error("too many host routines");
    }
    if (routine.conv == CallConv::Stdcall && routine.arg_bytes > 0) {
        const uint8_t ret_n[3] = {0xC2, uint8_t(routine.arg_bytes),
                                  uint8_t(routine.arg_bytes >> 8)};
        write(stub, ret_n, 3);
    } else {
        const uint8_t ret = 0xC3;
        write(stub, &ret, 1);
    }
    routines_.push_back(std::move(routine));
    return stub;
}

uint32_t Guest::add_code(const std::vector<uint8_t>& code) {
    // Host code starts at code_next_ rounded up to 16, so 33 becomes 48. It may fill the stubs
    // area up to its end, above the routine half.
    const uint32_t at = (code_next_ + 15) / 16 * 16;
    if (at + code.size() > layout::STUBS + layout::STUBS_SIZE) {
        throw std::runtime_error("host code area exhausted");
    }
    write(at, code.data(), uint32_t(code.size()));
    code_next_ = at + uint32_t(code.size());
    return at;
}

// Null for an address off a slot boundary, outside the routine half, at the unused slot 0, or at a
// slot with no routine yet.
const HostRoutine* Guest::routine_at(uint32_t stub) const {
    if (stub < layout::STUBS + STUB_SLOT || stub >= ROUTINE_AREA_END ||
        (stub - layout::STUBS) % STUB_SLOT != 0) {
        return nullptr;
    }
    const size_t index = (stub - layout::STUBS) / STUB_SLOT - 1;
    return index < routines_.size() ? &routines_[index] : nullptr;
}

// Runs with in_routine_ set, so the routine's memory reads and writes are checked and charged. A
// returned value goes to EAX. Refused writes keep only the first message and stop the emulator,
// host limits stop it through stop_at_host_limit, and failures go to request_stop.
void Guest::run_routine(uc_struct* uc, uint32_t stub) {
    const HostRoutine* routine = routine_at(stub);
    if (routine == nullptr) {
        request_stop("jump into the host's stub area at " + hex32(stub));
        return;
    }
    uint32_t esp = 0;
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    RoutineCall call(*this, esp);
    in_routine_ = true;
    const RoutineEnd end = run_host_routine(*routine, call, check_clock_);
    switch (end.how) {
    case RoutineEnd::How::Returned:
        uc_reg_write(uc, UC_X86_REG_EAX, &end.eax);
        break;
    case RoutineEnd::How::RefusedWrite:
        if (!refused_) {
            refused_ = end.message;
        }
        uc_emu_stop(uc);
        break;
    case RoutineEnd::How::HostLimit:
        stop_at_host_limit(end.message);
        break;
    case RoutineEnd::How::Failed:
        request_stop(end.message);
        break;
    }
    in_routine_ = false;
}

} // namespace gaugehost
