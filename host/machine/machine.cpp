/*
 * Implements the parts of a machine that every backend shares, on top of its own read, write and
 * mapped calls: little-endian integer and double access, C strings, a bump allocator for the
 * host's areas, text-buffer overrun checks and instruction descriptions for reports. It also wraps
 * host routines so anything they throw becomes a RoutineEnd rather than unwinding through the
 * machine's call. add_text must have recorded a buffer before text_overrun can see stores past it.
 */
#include "host/machine/machine.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "host/base/errors.h"
#include "host/machine/cpu.h"
#include "host/machine/emulator/untranslatable.h"

namespace gaugehost {

// ESP points at the return address, so argument 0 lies 4 bytes above it; arg(2) reads esp + 12.
uint32_t RoutineCall::arg(unsigned index) const {
    return guest.read32(esp_ + 4 + 4 * index);
}
uint32_t RoutineCall::return_address() const {
    return guest.read32(esp_);
}
void RoutineCall::stop(const std::string& message) {
    guest.request_stop(message);
}

RoutineEnd run_host_routine(const HostRoutine& routine, RoutineCall& call,
                            const std::function<void(const std::string&)>& before) {
    RoutineEnd end;
    try {
        if (before) {
            before("in " + routine.name);
        }
        // RefusedWrite derives from std::runtime_error, so its handler must stay ahead of the
        // std::exception one or it would be reported as Failed.
        end.eax = routine.run(call);
    } catch (const RefusedWrite& e) {
        end = {RoutineEnd::How::RefusedWrite, 0, "had " + routine.name + " write " + e.what()};
    } catch (const BadInput& e) {
        end = {RoutineEnd::How::HostLimit, 0, e.what()};
    } catch (const std::exception& e) {
        end = {RoutineEnd::How::Failed, 0, routine.name + ": " + e.what()};
    }
    return end;
}

uint32_t Machine::read32(uint32_t address) const {
    uint8_t b[4];
    read(address, b, 4);
    // Little-endian: bytes 78 56 34 12 give 0x12345678.
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void Machine::write32(uint32_t address, uint32_t value) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                          uint8_t(value >> 24)};
    write(address, b, 4);
}

double Machine::read_f64(uint32_t address) const {
    uint64_t bits = 0;
    uint8_t b[8];
    read(address, b, 8);
    // Builds the value from the highest byte down, so b[0] ends up as the least significant byte;
    // memcpy then reinterprets the bits without breaking aliasing rules.
    for (int i = 7; i >= 0; --i) {
        bits = bits << 8 | b[i];
    }
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void Machine::write_f64(uint32_t address, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = uint8_t(bits >> (8 * i));
    }
    write(address, b, 8);
}

std::string Machine::read_cstring(uint32_t address, uint32_t max) const {
    std::string text;
    char c = 0;
    // Checks each byte before reading it, so unmapped memory ends the text quietly instead of
    // throwing; the NUL itself is never added.
    for (uint32_t i = 0; i < max && mapped(address + i, 1); ++i) {
        read(address + i, &c, 1);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

uint32_t Machine::take(uint32_t& next, uint32_t begin, uint32_t end, uint32_t size, uint32_t align,
                       const char* what) {
    // Rounds next up to a multiple of align in 64 bits so a block near the top of the address
    // space cannot wrap; next 0x1003 with align 8 gives 0x1008. align must not be 0, and next
    // stays unchanged when this throws.
    const uint64_t at = (uint64_t(next) + align - 1) / align * align;
    if (at + size > end) {
        throw host_shortage(end - begin, std::string("its ") + what);
    }
    next = uint32_t(at + size);
    return uint32_t(at);
}

std::optional<std::string> Machine::text_overrun(uint32_t address, uint32_t size) const {
    // A zero-size store still counts as touching one byte.
    const uint64_t last = uint64_t(address) + std::max<uint32_t>(size, 1);
    for (const auto& [at, bytes] : texts_) {
        const uint64_t end = uint64_t(at) + bytes;
        // Flags a store that reaches past a buffer's end while starting below the end of its guard
        // page; a 4-byte buffer at 0x5000 hit by a 4-byte store at 0x5002 reports byte 4.
        if (address < end + PAGE && last > end) {
            return "past a text buffer of " + std::to_string(bytes) + " bytes: byte " +
                   std::to_string(std::max<uint64_t>(address, end) - at);
        }
    }
    return std::nullopt;
}

std::string Machine::describe_instruction(uint32_t eip, bool& privileged) const {
    privileged = false;
    uint8_t bytes[16];
    uint32_t size = sizeof bytes;
    // What can be read of the longest instruction there is.
    while (size > 0 && !mapped(eip, size)) {
        --size;
    }
    if (size == 0) {
        return "(unreadable)";
    }
    read(eip, bytes, size);
    static thread_local std::unique_ptr<Disassembler> disassembler;
    if (!disassembler) {
        disassembler = std::make_unique<Disassembler>();
    }
    // The invalid-instruction text or "(undecodable)" stays only if the disassembler decodes
    // nothing.
    std::string text = invalid_instruction(bytes, size) ? describe_invalid_instruction(bytes, size)
                                                        : std::string("(undecodable)");
    disassembler->sweep(bytes, size, eip, [&](const Decoded& d) {
        if (d.decoded) {
            text = d.mnemonic;
            if (*d.operands != '\0') {
                text += std::string(" ") + d.operands;
            }
            privileged = d.privileged;
        }
        return false;
    });
    return text;
}

} // namespace gaugehost
