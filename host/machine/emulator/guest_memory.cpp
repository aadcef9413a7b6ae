// The emulated machine's memory: regions, protections, the host's reads and writes, and the
// host's own areas (records, shared buffers, text buffers).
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

// Each region is backed by a zero-filled host vector that the emulator uses directly, so the
// host's reads and writes through region_of see what the guest sees. The vector must never be
// resized. Regions are held by unique_ptr, so growing regions_ does not move them. Mapping is
// reported as a protection change so the watches and the untranslatable set learn of the new
// range.
void Guest::map(uint32_t base, uint32_t size, uint32_t perms) {
    auto region = std::make_unique<MemRegion>();
    region->base = base;
    region->size = size;
    region->bytes.assign(size, 0);
    check(uc_mem_map_ptr(uc_, base, size, perms, region->bytes.data()), "map");
    regions_.push_back(std::move(region));
    code_changed(CodeChange{base, size, perms, nullptr});
}

// Asks the emulator rather than regions_, so protections changed since mapping are seen. Its end
// is inclusive: an address equal to end is inside. The list the emulator allocated is freed before
// returning.
std::optional<Guest::Region> Guest::region_at(uint32_t address) const {
    uc_mem_region* regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(uc_, &regions, &count) != UC_ERR_OK) {
        return std::nullopt;
    }
    std::optional<Region> found;
    for (uint32_t i = 0; i < count && !found; ++i) {
        if (address >= regions[i].begin && address <= regions[i].end) {
            found = Region{uint32_t(regions[i].begin), uint32_t(regions[i].end), regions[i].perms};
        }
    }
    uc_free(regions);
    return found;
}

void Guest::protect(uint32_t base, uint32_t size, uint32_t perms) {
    check(uc_mem_protect(uc_, base, size, perms), "protect");
    code_changed(CodeChange{base, size, perms, nullptr});
}

// A change is one of three kinds, checked in order: new permissions (from map or protect), a guest
// store about to be made (store set), or a host write already made. For permissions, only
// executable ranges are rescanned. A host write drops the block cache when code_watch_ reports it,
// then rescans if the range is executable.
void Guest::code_changed(const CodeChange& change) {
    if (change.perms) {
        x87_->protection_changed(change.address, change.size, *change.perms);
        code_watch_.protection_changed(uc_, change.address, change.size, *change.perms);
        if (*change.perms & prot::EXEC) {
            watch_untranslatable(change.address, change.size);
        }
        return;
    }
    if (change.store != nullptr) {
        // The module's own store into its code, about to be made.
        watch_untranslatable(change.address, change.size, change.store);
        return;
    }
    if (code_watch_.host_wrote(uc_, change.address, change.size)) {
        forget_blocks();
    }
    if (code_watch_.executable(change.address, change.size)) {
        watch_untranslatable(change.address, change.size);
    }
}

// Returns the region holding all size bytes, so a range straddling two regions, even adjacent
// ones, yields null. The 64-bit sum keeps address + size from wrapping near the top of the address
// space.
MemRegion* Guest::region_of(uint32_t address, uint32_t size) {
    auto holds = [&](const MemRegion& r) {
        return address >= r.base && uint64_t(address) + size <= uint64_t(r.base) + r.size;
    };
    // Lookups come in runs on one region (a block of code, a frame's arguments).
    if (last_region_ < regions_.size() && holds(*regions_[last_region_])) {
        return regions_[last_region_].get();
    }
    for (size_t i = 0; i < regions_.size(); ++i) {
        if (holds(*regions_[i])) {
            // The hit is remembered so that the next lookup tries this region first.
            last_region_ = i;
            return regions_[i].get();
        }
    }
    return nullptr;
}

const MemRegion* Guest::region_of(uint32_t address, uint32_t size) const {
    return const_cast<Guest*>(this)->region_of(address, size);
}

bool Guest::mapped(uint32_t address, uint32_t size) const {
    return region_of(address, size) != nullptr;
}

// Reads made while a host routine runs are charged to the call's budget, rounded up to whole
// four-byte instructions: 10 bytes cost 3.
void Guest::read(uint32_t address, void* out, uint32_t size) const {
    const MemRegion* r = region_of(address, size);
    if (r == nullptr) {
        throw UnmappedGuestMemory("read of unmapped guest memory at " + hex32(address), address);
    }
    if (in_routine_) {
        charge(size);
    }
    std::memcpy(out, r->bytes.data() + (address - r->base), size);
}

// Refuses a write that overruns a text buffer or overlaps any of the three half-open host ranges,
// naming the first overlapping byte. An 8-byte write starting 4 bytes below STUBS is reported at
// STUBS itself.
void Guest::check_routine_write(uint32_t address, uint32_t size) const {
    // The read-only parts of the host's memory; records made by this routine are its own.
    const std::pair<uint64_t, uint64_t> host_only[] = {
        {layout::STUBS, layout::STUBS + layout::STUBS_SIZE},
        {layout::HOST_DATA, layout::TEB},
        {layout::GDT, layout::SHARED},
    };
    if (const auto overrun = text_overrun(address, size)) {
        throw RefusedWrite(*overrun);
    }
    const uint64_t end = uint64_t(address) + size;
    for (const auto& [from, to] : host_only) {
        const uint64_t first = std::max<uint64_t>(from, address);
        if (first < std::min<uint64_t>(to, end)) {
            throw RefusedWrite("to " + host_area(uint32_t(first)).value_or("the host's data") +
                               " at " + hex32(uint32_t(first)));
        }
    }
}

// During a routine the checks come before the copy, so a refused write leaves memory unchanged.
// After the copy the write is reported as a host write, so cached blocks and the untranslatable
// set follow the new bytes. Outside a routine both steps are skipped.
void Guest::write(uint32_t address, const void* data, uint32_t size) {
    MemRegion* r = region_of(address, size);
    if (r == nullptr) {
        throw UnmappedGuestMemory("write to unmapped guest memory at " + hex32(address), address);
    }
    if (in_routine_) {
        check_routine_write(address, size);
        charge(size);
    }
    std::memcpy(r->bytes.data() + (address - r->base), data, size);
    if (in_routine_) {
        code_changed(CodeChange{address, size, std::nullopt, nullptr});
    }
}

// Writes as the host even during a routine, skipping the checks and the charge, then restores the
// flag.
void Guest::write_host32(uint32_t address, uint32_t value) {
    const bool in_routine = in_routine_;
    in_routine_ = false;
    write32(address, value);
    in_routine_ = in_routine;
}

// Stops at the first NUL, at unmapped memory, or after max bytes, and the NUL is not included.
// With max 4 and memory holding "abcdef", the result is "abcd".
std::string Guest::read_cstring(uint32_t address, uint32_t max) const {
    std::string text;
    // Region by region: the text may run on into a region that follows without a gap.
    while (text.size() < max) {
        const uint32_t at = address + uint32_t(text.size());
        const MemRegion* r = region_of(at, 1);
        if (r == nullptr) {
            break;
        }
        const char* from = reinterpret_cast<const char*>(r->bytes.data()) + (at - r->base);
        // Each step is bounded by what is left of both max and the current region.
        const size_t within =
            std::min<uint64_t>(max - text.size(), uint64_t(r->base) + r->size - at);
        const void* nul = std::memchr(from, '\0', within);
        if (nul != nullptr) {
            text.append(from, static_cast<const char*>(nul) - from);
            break;
        }
        text.append(from, within);
    }
    return text;
}

// Records are taken between HOST_RECORDS and SHARED. host_area searches host_areas_ by start with
// upper_bound, so entries must be added in rising address order.
uint32_t Guest::alloc_host(uint32_t size, uint32_t align, const std::string& what) {
    const uint32_t at = take(host_next_, layout::HOST_RECORDS, layout::SHARED, size, align,
                             "elements and resources");
    host_areas_.emplace_back(at, what);
    return at;
}

uint32_t Guest::alloc_shared(uint32_t size, uint32_t align) {
    return take(shared_next_, layout::SHARED, layout::HOST_DATA_END, size, align,
                "sound buffers and run-time data");
}

// The text is placed to end exactly at the boundary between the pages made read-write and the last
// page, which is not made writable here. A store running past the text's end therefore meets that
// page, where text_overrun can word it.
uint32_t Guest::alloc_text(uint32_t size) {
    const uint32_t pages = text_pages(size);
    const uint32_t first =
        take(text_next_, layout::TEXTS, layout::TEXTS_END, pages * PAGE, PAGE, "texts");
    const uint32_t writable = (pages - 1) * PAGE;
    protect(first, writable, UC_PROT_READ | UC_PROT_WRITE);
    const uint32_t at = first + writable - size;
    add_text(at, size);
    return at;
}

// The host's span runs from STUBS up to TEXTS_END. A range ending exactly at STUBS, or starting at
// TEXTS_END, does not touch it.
bool Guest::host_owned(uint32_t address, uint32_t size) {
    const uint64_t end = uint64_t(address) + size;
    return address < layout::TEXTS_END && end > layout::STUBS;
}

// Tries the stubs, the descriptor table's first 0x1000 bytes, the records handed out so far, then
// the host data range. The first match names the area.
std::optional<std::string> Guest::host_area(uint32_t address) const {
    if (address >= layout::STUBS && address < layout::STUBS + layout::STUBS_SIZE) {
        return "the host's routine stubs";
    }
    if (address >= layout::GDT && address < layout::GDT + 0x1000) {
        return "the descriptor table";
    }
    if (address >= layout::HOST_RECORDS && address < host_next_) {
        // The last area that starts at or before address.
        auto it = std::upper_bound(host_areas_.begin(), host_areas_.end(), address,
                                   [](uint32_t a, const std::pair<uint32_t, std::string>& area) {
                                       return a < area.first;
                                   });
        if (it != host_areas_.begin()) {
            return std::prev(it)->second;
        }
    }
    if (address >= layout::HOST_DATA && address < layout::HOST_DATA_END) {
        return "the host's data";
    }
    return std::nullopt;
}

} // namespace gaugehost
