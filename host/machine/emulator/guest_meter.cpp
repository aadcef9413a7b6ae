// The block meter: each block of guest code counted against the call's budget and checked against
// --cpu, and the host's own work for the call charged to it.
#include "host/machine/emulator/guest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/machine/emulator/guest_parts.h"
#include "host/machine/emulator/untranslatable.h"
#include "host/machine/prefixes.h"
#include "host/machine/stop_text.h"

namespace gaugehost {

using namespace guest_parts;

void Guest::limit_cpu(Cpu cpu) {
    cpu_limit_ = cpu;
    forget_blocks();
}

void Guest::on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self) {
    auto* g = static_cast<Guest*>(self);
    if (address == g->return_stub_) {
        // The callee returned: the call ends here, its exits gone before the emulator ends
        // its run.
        g->set_exits(false);
        uc_emu_stop(uc);
        return;
    }
    if (g->counted_by_emulator_) {
        return;
    }
    const uint32_t at = uint32_t(address);
    uint32_t instructions = g->block_instructions(at, size);
    if (g->x87_->resumed_at(at) && at > g->block_start_ && at < g->block_end_) {
        // The rest of a block the host's x87 interrupted: its instructions were counted with
        // the block, and only what runs on beyond that block's end counts now.
        if (uint64_t(at) + size <= g->block_end_) {
            return;
        }
        instructions = g->block_instructions(g->block_end_, uint32_t(at + size - g->block_end_));
        g->block_end_ = at + size;
    } else {
        g->block_start_ = at;
        g->block_end_ = at + size;
    }
    if (instructions == 0) {
        uc_emu_stop(uc);
        return;
    }
    if (g->executed_ + instructions > g->budget_) {
        g->budget_edge_ = at;
        uc_emu_stop(uc);
        return;
    }
    g->executed_ += instructions;
    g->instructions_ += instructions;
    if (at >= layout::STUBS + STUB_SLOT && at < ROUTINE_AREA_END) {
        g->run_routine(uc, at);
    }
}

uint32_t Guest::block_instructions(uint32_t address, uint32_t size) {
    auto [it, fresh] = blocks_.try_emplace(address);
    Block& known = it->second;
    // Until code can be rewritten, a block known at this address is the same block. From
    // then on it is compared where it lies (guest memory stays where it was mapped).
    if (!fresh && known.bytes.size() == size &&
        (!code_watch_.rewritable() || std::memcmp(known.bytes.data(), known.memory, size) == 0)) {
        return known.instructions;
    }
    const MemRegion* r = region_of(address, size);
    if (r == nullptr || size == 0) {
        blocks_.erase(it);
        return 1; // the fetch itself faults and is reported as a crash
    }
    const uint8_t* bytes = r->bytes.data() + (address - r->base);
    // New code, or code the guest has rewritten since.
    uint32_t count = 0;
    bool within = true;
    // A block the emulator ends at an instruction that faults may stop short of its last
    // bytes: that one is decoded in full.
    const uint64_t end = uint64_t(address) + size;
    const size_t readable = size_t(
        std::min<uint64_t>(end + MAX_INSTRUCTION_BYTES, uint64_t(r->base) + r->size) - address);
    disassembler().sweep(bytes, readable, address, [&](const Decoded& d) {
        if (d.address >= end) {
            return false;
        }
        ++count;
        // An instruction a processor refuses, which the emulator would run: the call stops
        // there, before the block.
        if (!d.decoded &&
            invalid_instruction(bytes + (d.address - address), readable - (d.address - address))) {
            invalid_at_ = d.address;
            within = false;
            return false;
        }
        if (!cpu_limit_) {
            return true;
        }
        if (!d.decoded) {
            beyond_cpu_ = "executed bytes at " + hex32(d.address) +
                          " that decode as no x86 instruction gaugehost knows";
        } else if (d.extension != nullptr && d.extension->cpu > *cpu_limit_) {
            beyond_cpu_ =
                "executed " + beyond_cpu(d.mnemonic, d.address, *d.extension, *cpu_limit_);
        } else {
            return true;
        }
        within = false;
        return false;
    });
    if (!within) {
        blocks_.erase(it);
        return 0;
    }
    known.bytes.assign(bytes, bytes + size);
    known.memory = bytes;
    known.instructions = count;
    return count;
}

// A guest loop moves or compares four bytes an instruction at best (rep movsd).
constexpr uint64_t BYTES_PER_INSTRUCTION = 4;

// What the host's x87 work for one instruction (its state read from the emulator, computed,
// written back, the emulator resumed) costs, in plain guest instructions' time: measured at
// about forty on FSIN in a loop.
constexpr uint64_t X87_INSTRUCTION_COST = 40;

constexpr uint64_t X87_CLOCK_EVERY = 256;

void Guest::on_x87_work(void* self) {
    auto* g = static_cast<Guest*>(self);
    g->charge_instructions(X87_INSTRUCTION_COST);
    if (++g->x87_worked_ % X87_CLOCK_EVERY == 0 && g->check_clock_) {
        try {
            g->check_clock_("computing x87 instructions");
        } catch (const BadInput& e) {
            g->stop_at_host_limit(e.what());
        }
    }
}

void Guest::stop_at_host_limit(const std::string& why) {
    if (!host_limit_) {
        host_limit_ = why;
    }
    uc_emu_stop(uc_);
}

void Guest::charge(uint64_t bytes) const {
    charge_instructions((bytes + BYTES_PER_INSTRUCTION - 1) / BYTES_PER_INSTRUCTION);
}

void Guest::charge_instructions(uint64_t instructions) const {
    charged_ += instructions;
    if (charged_ > budget_) {
        const_cast<Guest*>(this)->request_stop(
            "the work of the host routines it called and of the x87 instructions the host "
            "computed for it (" +
            std::to_string(charged_) + " instructions' worth) ran past its budget of " +
            std::to_string(budget_) + " instructions");
    }
}

} // namespace gaugehost
