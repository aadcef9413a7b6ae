// A recording DirectSound for the Linux build.
#include "frame/native/sound_recorder.h"

#include <cstdio>
#include <memory>

namespace {

using native_sound::hex;

// Returned by every method the fakes do not offer, after the call is logged with "[not offered]".
constexpr HRESULT E_NOTIMPL_RESULT = static_cast<HRESULT>(0x80004001u);
// Returned by Lock when its offset, size or output pointers fall outside what the recorder
// accepts.
constexpr HRESULT DSERR_INVALIDPARAM_RESULT = static_cast<HRESULT>(0x80070057u);

// Set by reset and read during each call, so a test chooses failures and the lock split before
// making its calls.
native_sound::Behaviour behaviour;
// One line per call, in call order; reset clears it and calls() exposes it.
std::vector<std::string> log;

void record(std::string line) {
    log.push_back(std::move(line));
}

// Reference counting as COM does it; a call on an object already released is marked in the
// log, so that a test sees the use of a dead object.
class Counted {
  public:
    explicit Counted(std::string name) : name_(std::move(name)) {}
    // Gives "name.method", with " [after release]" appended when the count is already zero, for
    // example "device1.AddRef() [after release]".
    std::string who(const char* method) const {
        return name_ + "." + method + (refs_ == 0 ? " [after release]" : "");
    }
    // AddRef and Release of either interface: counted, and recorded with the count left.
    ULONG add_ref() {
        // Records the call before counting, so the marker reflects the object's state when it was
        // called.
        record(who("AddRef()"));
        return ++refs_;
    }
    ULONG release() {
        // The line is built before the decrement, so the marker shows whether the object was
        // already dead; the count stays at zero rather than wrapping, so a second Release logs
        // "[after release] -> 0".
        const std::string line = who("Release()");
        refs_ = refs_ == 0 ? 0 : refs_ - 1;
        record(line + " -> " + std::to_string(refs_));
        return refs_;
    }
    bool live() const { return refs_ > 0; }

  private:
    std::string name_;
    // Starts at one: the creating call hands out the first reference.
    ULONG refs_ = 1;
};

// Two backing stores, each the full buffer size, let a test make Lock return its region in two
// parts, as a wrapped ring buffer would.
class Buffer final : public IDirectSoundBuffer, public Counted {
  public:
    Buffer(int n, DWORD bytes)
        : Counted("buffer" + std::to_string(n)), first_(bytes), second_(bytes) {}

    // Joins the regions handed out by the last Lock: with lock_split 100 and a 300-byte lock, 100
    // bytes come from the first store and 200 from the second.
    std::vector<uint8_t> contents() const {
        std::vector<uint8_t> out(first_.begin(), first_.begin() + locked1_);
        out.insert(out.end(), second_.begin(), second_.begin() + locked2_);
        return out;
    }

    HRESULT QueryInterface(REFIID, void**) override { return unexpected("QueryInterface"); }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }
    HRESULT GetCaps(void*) override { return unexpected("GetCaps"); }
    HRESULT GetCurrentPosition(DWORD*, DWORD*) override { return unexpected("GetCurrentPosition"); }
    HRESULT GetFormat(LPWAVEFORMATEX, DWORD, DWORD*) override { return unexpected("GetFormat"); }
    HRESULT GetVolume(LONG*) override { return unexpected("GetVolume"); }
    HRESULT GetPan(LONG*) override { return unexpected("GetPan"); }
    HRESULT GetFrequency(DWORD*) override { return unexpected("GetFrequency"); }
    HRESULT GetStatus(DWORD*) override { return unexpected("GetStatus"); }
    HRESULT Initialize(IDirectSound*, LPCDSBUFFERDESC) override { return unexpected("Initialize"); }
    HRESULT Lock(DWORD offset, DWORD bytes, void** region1, DWORD* bytes1, void** region2,
                 DWORD* bytes2, DWORD flags) override {
        // Logged before any check, so a failed Lock still appears in the log.
        record(who("Lock(offset ") + std::to_string(offset) + ", bytes " + std::to_string(bytes) +
               ", flags " + hex(flags) + ")");
        if (behaviour.lock_fails) {
            return native_sound::DSERR_GENERIC_RESULT;
        }
        // Only a lock from offset 0 that fits the buffer and has first-region outputs is accepted.
        if (offset != 0 || bytes > first_.size() || region1 == nullptr || bytes1 == nullptr) {
            return DSERR_INVALIDPARAM_RESULT;
        }
        // Splits only when lock_split is set and smaller than the request: a 300-byte lock with
        // split 400 gives one region of 300 and a second of 0.
        const bool split = behaviour.lock_split != 0 && behaviour.lock_split < bytes;
        locked1_ = split ? behaviour.lock_split : bytes;
        locked2_ = bytes - locked1_;
        *region1 = first_.data();
        *bytes1 = locked1_;
        if (region2 != nullptr) {
            *region2 = split ? second_.data() : nullptr;
        }
        if (bytes2 != nullptr) {
            *bytes2 = locked2_;
        }
        return DS_OK;
    }
    // Logs the arguments and returns whatever result the test chose in behaviour.
    HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) override {
        record(who("Play(") + std::to_string(reserved) + ", " + std::to_string(priority) +
               ", flags " + hex(flags) + ")");
        return behaviour.play_result;
    }
    HRESULT SetCurrentPosition(DWORD position) override {
        record(who("SetCurrentPosition(") + std::to_string(position) + ")");
        return DS_OK;
    }
    HRESULT SetFormat(const WAVEFORMATEX*) override { return unexpected("SetFormat"); }
    HRESULT SetVolume(LONG) override { return unexpected("SetVolume"); }
    HRESULT SetPan(LONG) override { return unexpected("SetPan"); }
    HRESULT SetFrequency(DWORD) override { return unexpected("SetFrequency"); }
    HRESULT Stop() override { return unexpected("Stop"); }
    HRESULT Unlock(void* region1, DWORD bytes1, void* region2, DWORD bytes2) override {
        // Compares the arguments with what the last Lock handed out; a mismatch is only marked in
        // the log, and the call still succeeds.
        const bool same = region1 == first_.data() && bytes1 == locked1_ &&
                          region2 == (locked2_ ? second_.data() : nullptr) && bytes2 == locked2_;
        record(who("Unlock(") + std::to_string(bytes1) + ", " + std::to_string(bytes2) + ")" +
               (same ? "" : " [not the locked regions]"));
        return DS_OK;
    }
    HRESULT Restore() override { return unexpected("Restore"); }

  private:
    HRESULT unexpected(const char* method) {
        record(who(method) + "(...) [not offered]");
        return E_NOTIMPL_RESULT;
    }

    std::vector<uint8_t> first_, second_;
    // Sizes from the last Lock; both stay 0 before any Lock, so contents() is then empty.
    DWORD locked1_ = 0, locked2_ = 0;
};

// Owns every buffer, numbered from 1 in creation order across all devices. Release never frees
// one, so a pointer stays valid until reset and later calls are logged as after release.
std::vector<std::unique_ptr<Buffer>> buffers;

class Device final : public IDirectSound, public Counted {
  public:
    explicit Device(int n) : Counted("device" + std::to_string(n)) {}

    HRESULT QueryInterface(REFIID, void**) override { return unexpected("QueryInterface"); }
    ULONG AddRef() override { return add_ref(); }
    ULONG Release() override { return release(); }
    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, IDirectSoundBuffer** buffer,
                              IUnknown* outer) override {
        // Logs the description's fields and the outer pointer before deciding whether to succeed.
        std::string line = who("CreateSoundBuffer(");
        if (desc == nullptr) {
            line += "no description";
        } else {
            line += "size " + std::to_string(desc->dwSize) + ", flags " + hex(desc->dwFlags) +
                    ", bytes " + std::to_string(desc->dwBufferBytes) + ", reserved " +
                    std::to_string(desc->dwReserved) + ", format " +
                    hex(reinterpret_cast<uintptr_t>(desc->lpwfxFormat));
        }
        line += ", outer " + hex(reinterpret_cast<uintptr_t>(outer)) + ")";
        // Fails when the test asks it to, or when the description or the output pointer is null;
        // no buffer is made.
        if (behaviour.create_buffer_fails || desc == nullptr || buffer == nullptr) {
            record(line + " -> " + hex(static_cast<uint32_t>(native_sound::DSERR_GENERIC_RESULT)));
            return native_sound::DSERR_GENERIC_RESULT;
        }
        // The new buffer is sized by dwBufferBytes, and its log name is its position in the
        // buffers list.
        buffers.push_back(
            std::make_unique<Buffer>(static_cast<int>(buffers.size() + 1), desc->dwBufferBytes));
        *buffer = buffers.back().get();
        record(line + " -> buffer" + std::to_string(buffers.size()));
        return DS_OK;
    }
    HRESULT GetCaps(void*) override { return unexpected("GetCaps"); }
    HRESULT DuplicateSoundBuffer(IDirectSoundBuffer*, IDirectSoundBuffer**) override {
        return unexpected("DuplicateSoundBuffer");
    }
    // Only records the window and level, and always succeeds.
    HRESULT SetCooperativeLevel(HWND window, DWORD level) override {
        record(who("SetCooperativeLevel(window ") + hex(reinterpret_cast<uintptr_t>(window)) +
               ", level " + std::to_string(level) + ")");
        return DS_OK;
    }
    HRESULT Compact() override { return unexpected("Compact"); }
    HRESULT GetSpeakerConfig(DWORD*) override { return unexpected("GetSpeakerConfig"); }
    HRESULT SetSpeakerConfig(DWORD config) override {
        record(who("SetSpeakerConfig(") + std::to_string(config) + ")");
        return DS_OK;
    }
    HRESULT Initialize(LPCGUID) override { return unexpected("Initialize"); }

  private:
    HRESULT unexpected(const char* method) {
        record(who(method) + "(...) [not offered]");
        return E_NOTIMPL_RESULT;
    }
};

// Owns every device, numbered from 1, kept until reset for the same reason as the buffers.
std::vector<std::unique_ptr<Device>> devices;

} // namespace

namespace native_sound {

std::string hex(uint64_t value) {
    // Prints lower-case hex after "0x", so 255 gives "0xff"; 24 characters hold the widest 64-bit
    // value.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Destroys all buffers and devices, so any pointer a test still holds becomes dangling.
void reset(Behaviour b) {
    behaviour = b;
    log.clear();
    buffers.clear();
    devices.clear();
}

// A reference to the live log, which later calls extend and reset clears.
const std::vector<std::string>& calls() {
    return log;
}

// Counts devices whose reference count is still above zero.
int live_devices() {
    int n = 0;
    for (const auto& d : devices) {
        n += d->live() ? 1 : 0;
    }
    return n;
}

int live_buffers() {
    int n = 0;
    for (const auto& b : buffers) {
        n += b->live() ? 1 : 0;
    }
    return n;
}

// Takes a 1-based buffer number as it appears in the log; a number out of range gives an empty
// vector.
std::vector<uint8_t> buffer_contents(int n) {
    if (n < 1 || n > static_cast<int>(buffers.size())) {
        return {};
    }
    return buffers[static_cast<size_t>(n - 1)]->contents();
}

} // namespace native_sound

HRESULT DirectSoundCreate(LPCGUID device, IDirectSound** result, IUnknown* outer) {
    std::string line = "DirectSoundCreate(device " + hex(reinterpret_cast<uintptr_t>(device)) +
                       ", outer " + hex(reinterpret_cast<uintptr_t>(outer)) + ")";
    // With no_device set or a null output pointer, DSERR_NODRIVER is returned and no device is
    // made.
    if (behaviour.no_device || result == nullptr) {
        record(line + " -> " + hex(static_cast<uint32_t>(DSERR_NODRIVER)));
        return DSERR_NODRIVER;
    }
    // Numbered from 1, in the order DirectSoundCreate succeeded since the last reset.
    devices.push_back(std::make_unique<Device>(static_cast<int>(devices.size() + 1)));
    *result = devices.back().get();
    record(line + " -> device" + std::to_string(devices.size()));
    return DS_OK;
}
