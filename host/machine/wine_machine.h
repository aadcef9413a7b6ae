// The real CPU as a machine: the module runs inside Debian's i386 Wine, loaded by Windows'
// own loader with its imports bound to Wine's KERNEL32, USER32 and DSOUND, hosted by a small
// Windows program of ours (wine_host/) that carries out requests over a pipe. Wine runs
// contained (bubblewrap): no network, a throwaway prefix, the system read-only, none of the
// user's files.
//
// What the real CPU cannot tell: the instructions a call executed. The budget of a call is
// time instead, and --cpu checks the module's code as it lies in the image only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/machine/machine.h"

namespace gaugehost {

struct WineSetup {
    std::string module_path; // the .gau file on this machine
    uint32_t image_base = 0; // its preferred base, and how much it spans
    uint32_t size_of_image = 0;
    bool relocate = true;     // keep the preferred base taken, so Windows must move it
    bool sound_device = true; // false: DirectSoundCreate answers DSERR_NODRIVER
};

// Where the Windows program and the prefix template are, from the build or the environment
// (GAUGEHOST_WINE_PROGRAM, GAUGEHOST_WINE_PREFIX).
std::string wine_program_path();
std::string wine_prefix_path();

class WineMachine : public Machine {
  public:
    // Starts Wine, contained, and loads the module. Throws BadInput when Wine or the program
    // is missing, ModuleBroke when Windows' loader refuses the module or its entry routine
    // fails process attach.
    explicit WineMachine(const WineSetup& setup);
    ~WineMachine() override;
    WineMachine(const WineMachine&) = delete;
    WineMachine& operator=(const WineMachine&) = delete;

    const char* name() const override { return "wine"; }
    uint32_t module_base() const { return base_; }
    uint32_t module_size() const { return size_; }
    const std::string& windows_path() const { return windows_path_; }

    void read(uint32_t address, void* out, uint32_t size) const override;
    void write(uint32_t address, const void* data, uint32_t size) override;
    bool mapped(uint32_t address, uint32_t size) const override;
    uint32_t read32(uint32_t address) const override;
    std::string read_cstring(uint32_t address, uint32_t max = 4096) const override;

    uint32_t alloc_host(uint32_t size, uint32_t align, const std::string& what) override;
    uint32_t alloc_shared(uint32_t size, uint32_t align = 8) override;
    uint32_t alloc_text(uint32_t size) override;
    std::optional<std::string> host_area(uint32_t address) const override;
    uint32_t add_routine(HostRoutine routine) override;

    // budget: instructions on the emulator; here each call may take WINE_CALL_MILLISECONDS
    // of the real CPU, whatever the budget.
    CallOutcome call(uint32_t fn, const std::vector<uint32_t>& args, uint64_t budget) override;
    void request_stop(const std::string& message) override;
    void set_x87_control(uint16_t control) override { x87_control_ = control; }

    // The DirectSound calls the module made, as Wine's DirectSound answered them.
    const CallLog<SoundCall>& sound_calls() const { return sound_calls_; }
    void forget_sound_calls() { sound_calls_.clear(); }

    static constexpr uint32_t WINE_CALL_MILLISECONDS = 2000;

    std::optional<uint64_t> own_nanoseconds() const override { return own_nanoseconds_; }

  private:
    struct Message {
        uint32_t kind = 0, status = 0, a = 0, b = 0;
        std::vector<uint8_t> payload;
    };
    void send(uint32_t op, uint32_t a, uint32_t b, const void* payload, uint32_t length) const;
    Message receive(int wait_ms) const;
    // Sends a request and waits for its reply; sound records that come first are kept.
    Message request(uint32_t op, uint32_t a, uint32_t b, const void* payload = nullptr,
                    uint32_t length = 0, int wait_ms = 30000) const;
    // A DirectSound call the program reported: kept, in order with everything else.
    bool keep_sound(const Message& m) const;
    [[noreturn]] void lost(const std::string& what) const;
    void start(const WineSetup& setup);
    void stop_process();
    CallOutcome outcome(const std::vector<uint8_t>& done);
    std::string fault_text(uint32_t code, uint32_t address, uint32_t kind, uint32_t target) const;

    pid_t child_ = -1;
    int to_child_ = -1, from_child_ = -1;
    std::string run_dir_; // the throwaway prefix of this run
    uint32_t base_ = 0, size_ = 0;
    std::string windows_path_;
    uint32_t host_begin_ = 0, host_next_ = 0, shared_begin_ = 0, shared_next_ = 0;
    uint32_t text_used_ = 0; // of TEXT_AREA_BYTES
    std::vector<std::pair<uint32_t, std::string>> host_areas_;
    std::vector<HostRoutine> routines_;
    std::vector<uint32_t> routine_addresses_;
    uint16_t x87_control_ = 0x027F;
    std::optional<std::string> stop_message_;
    // While a routine runs: the stack the program sent with it, so its arguments cost no
    // round trip.
    uint32_t routine_esp_ = 0;
    std::vector<uint32_t> routine_stack_;
    mutable CallLog<SoundCall> sound_calls_;
    bool in_call_ = false;
    uint64_t own_nanoseconds_ = 0;
};

} // namespace gaugehost
