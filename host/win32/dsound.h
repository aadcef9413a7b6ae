// DirectSound as a module sees it: DirectSoundCreate, then device and buffer objects in
// guest memory whose first dword points at a table of host routines, in the published
// method order. Every call is recorded with its arguments and result.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "host/base/call_log.h"
#include "host/win32/exports.h"
#include "host/win32/windows_structs.h"

namespace gaugehost {

// What DirectSound's calls answer.
enum DirectSoundResult : uint32_t {
    DS_OK = 0,
    DSERR_NODRIVER = 0x88780078u,
    DSERR_INVALIDPARAM = 0x80070057u,
    DSERR_BADFORMAT = 0x88780064u,
    DSERR_NOAGGREGATION = 0x80040110u,
    DSERR_OUTOFMEMORY = 0x8007000Eu,
    DSERR_UNSUPPORTED = 0x80004001u,
};

// DSOUND: DirectSoundCreate and the device and buffer objects it makes.
class DirectSound {
  public:
    static constexpr const char* NAME = "DSOUND.dll";
    static std::span<const Export<DirectSound>> exports();
    explicit DirectSound(Guest& g);

    bool device_present = true; // false: DirectSoundCreate answers DSERR_NODRIVER
    std::string wav_out;        // where what Play plays is written, if anywhere

    uint32_t create_device(uint32_t guid, uint32_t out_device, uint32_t outer);
    const std::vector<SoundCall>& calls() const { return calls_.kept(); }
    const CallLog<SoundCall>& call_log() const { return calls_; }
    // Forgets the calls logged so far: a long run keeps only what it has yet to report.
    void forget_calls() { calls_.clear(); }
    // Keeps what Play plays even without a WAV file, for take_played().
    bool keep_played = false;
    // Writes the WAV file of everything played, if one was asked for and anything played: a
    // module that played nothing leaves no file, rather than an empty recording.
    void finish();
    // Whether Play was called at all.
    bool played_any() const { return have_format_; }
    // What Play has played since the last take, as a WAV file's bytes (none: nothing played),
    // and forgets it.
    std::vector<uint8_t> take_played();
    size_t live_buffers() const;

    struct Object {
        uint32_t address = 0;
        bool buffer = false;
        int id = 0;
        uint32_t refs = 1;
        // buffers
        uint32_t data = 0, size = 0, position = 0;
        WaveFormatEx format{};
        bool playing = false, looping = false;
    };
    // A method of an object's interface, in the published order: its body receives the live
    // object the call names, and its other arguments counted from its parameters.
    struct Method {
        const char* name;
        uint16_t arg_bytes; // the object pointer included
        unsigned args;      // recorded with each call: the arguments after the object
        uint32_t (*run)(DirectSound&, RoutineCall&, Object&); // nullptr: not provided
    };

  private:
    static std::span<const Method> device_methods();
    static std::span<const Method> buffer_methods();
    std::vector<uint8_t> wav_bytes() const;
    uint32_t make_vtable(const char* interface, std::span<const Method> methods);
    Object* live(uint32_t address);
    uint32_t create_buffer(const Object& device, uint32_t desc, uint32_t out, uint32_t outer);
    void play(Object& o);

    Guest& guest_;
    uint32_t device_vtable_ = 0, buffer_vtable_ = 0;
    std::deque<Object> objects_; // stable: methods hold references while buffers are made
    int devices_ = 0, buffers_ = 0;
    uint32_t speaker_config_ = 0;
    CallLog<SoundCall> calls_;
    std::vector<uint8_t> played_;
    static constexpr uint64_t MAX_PLAYED_BYTES = 16u << 20;
    WaveFormatEx played_format_{};
    bool have_format_ = false;
};

} // namespace gaugehost
