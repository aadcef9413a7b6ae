// Self-modifying code: writes into code the guest has already executed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

struct uc_struct;

namespace gaugehost {

// Each write into code the emulator has already translated makes it throw that translation
// away and make it again: slow (tens of microseconds a write), and after about a million of
// them in one run the emulator crashes inside its own bookkeeping (dropping its translations
// whole between calls would prevent that, but costs a gigabyte of memory each time). So the
// watch counts such writes, the module's own stores and those of the routines it hands code
// addresses alike, and stops a call that makes more than MAX_PER_CALL of them, or brings the
// run past MAX_PER_RUN, as a contract violation.
// Until some memory is writable and executable, at once or one after the other, no code can
// be rewritten and the watch costs nothing; only from then on does it hook the blocks the
// guest executes and the writes it makes.
class CodeWatch {
  public:
    static constexpr uint64_t MAX_PER_CALL = 1000, MAX_PER_RUN = 100000;

    // [base, base + size) now has the unicorn protection perms.
    void protection_changed(uc_struct* uc, uint32_t base, uint32_t size, uint32_t perms);
    // The host wrote [address, address + size) for the guest: executed code there is stale.
    // Whether code may have changed.
    bool host_wrote(uc_struct* uc, uint32_t address, uint32_t size);
    void start_call();
    // Whether any code can have been rewritten since it was executed: only once some memory
    // has been writable and executable, at once or one after the other.
    bool rewritable() const { return hooked_; }
    // Whether [address, address + size) touches a page that is or was executable.
    bool executable(uint32_t address, uint32_t size) const;
    // Called for each store of the guest's into executable memory, before it is made: its
    // address, size and value.
    void on_code_store(std::function<void(uint32_t, uint32_t, uint64_t)> call) {
        on_code_store_ = std::move(call);
    }
    // Why the running call was stopped, once it was.
    const std::optional<std::string>& verdict() const { return verdict_; }

  private:
    // Hooks the blocks the guest executes and the writes it makes, from now on.
    void watch(uc_struct* uc);
    static void on_block(uc_struct* uc, uint64_t address, uint32_t size, void* self);
    static void on_write(uc_struct* uc, int type, uint64_t address, int size, int64_t value,
                         void* self);
    bool executed(uint32_t address, uint32_t size) const;
    void count(uc_struct* uc, uint32_t address, uint32_t eip);

    bool hooked_ = false;
    std::unordered_set<uint32_t> executable_pages_; // every page that was ever executable
    std::unordered_set<uint32_t> executed_pages_;   // pages the guest has run code in
    uint64_t in_call_ = 0, in_run_ = 0;
    std::optional<std::string> verdict_;
    std::function<void(uint32_t, uint32_t, uint64_t)> on_code_store_;
};

} // namespace gaugehost
