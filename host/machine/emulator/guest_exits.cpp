// The instructions the emulator must not translate: found wherever executable memory changes, and
// set as the emulator's exits while a call runs, so that a call stops before one.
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

// The emulator throws away its translation of the code at each of its exits at the end of
// every run, and an exit may lie inside an instruction of a block it runs often: the exits
// are in place only while the module's code runs, and gone by the time a call returns.
void Guest::set_exits(bool in_call) {
    if (!exits_on_ || (!in_call && !exits_set_)) {
        return;
    }
    std::vector<uint64_t> exits;
    if (in_call) {
        exits.assign(untranslatable_.begin(), untranslatable_.end());
    }
    check(uc_ctl_set_exits(uc_, exits.data(), exits.size()), "exits");
    exits_set_ = !exits.empty();
}

void Guest::watch_untranslatable(uint32_t address, uint32_t size,
                                 const std::pair<uint32_t, uint64_t>* store) {
    constexpr uint32_t REACH = MAX_INSTRUCTION_BYTES - 1; // an instruction's bytes after its first
    const MemRegion* r = region_of(address, 1);
    if (r == nullptr || size == 0) {
        return;
    }
    // Every start whose instruction may hold a changed byte, and the bytes it may hold.
    const uint64_t region_end = uint64_t(r->base) + r->size;
    const uint32_t first = address - std::min(address - r->base, REACH);
    const uint64_t end = std::min<uint64_t>(uint64_t(address) + size, region_end);
    const uint32_t from = first - std::min(first - r->base, REACH);
    const uint64_t to = std::min<uint64_t>(end + REACH, region_end);
    std::vector<uint8_t> bytes(r->bytes.begin() + (from - r->base),
                               r->bytes.begin() + std::ptrdiff_t(to - r->base));
    if (store != nullptr) {
        for (uint32_t i = 0; i < store->first && address + i < to; ++i) {
            bytes[address + i - from] = uint8_t(store->second >> (8 * i));
        }
    }
    // Those the range held before, and those it holds now.
    const auto old_first = untranslatable_.lower_bound(first);
    const auto old_end = untranslatable_.lower_bound(uint32_t(end));
    bool changed = old_first != old_end;
    untranslatable_.erase(old_first, old_end);
    for (const uint32_t at : untranslatable_starts(bytes.data(), bytes.size(), from)) {
        if (at >= first && at < end) {
            untranslatable_.insert(at);
            changed = true;
        }
    }
    if (in_call_ && changed) {
        set_exits(true);
    }
}

} // namespace gaugehost
