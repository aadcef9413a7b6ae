// DirectSound as a module sees it: DirectSoundCreate, then device and buffer objects in
// guest memory whose first dword points at a table of host routines, in the published
// method order. Every call is recorded with its arguments and result.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/machine/guest.h"

namespace gaugehost {

constexpr uint32_t DS_OK = 0;
constexpr uint32_t DSERR_NODRIVER = 0x88780078u;
constexpr uint32_t DSERR_INVALIDPARAM = 0x80070057u;
constexpr uint32_t DSERR_BADFORMAT = 0x88780064u;
constexpr uint32_t DSERR_NOAGGREGATION = 0x80040110u;
constexpr uint32_t DSERR_OUTOFMEMORY = 0x8007000Eu;
constexpr uint32_t DSERR_UNSUPPORTED = 0x80004001u;

struct SoundCall {
    std::string object; // "DirectSoundCreate", "device 1", "buffer 2"
    std::string method;
    std::vector<uint32_t> args; // without the object itself
    uint32_t result = 0;
};

class Sound {
  public:
    explicit Sound(Guest& g);

    bool device_present = true; // false: DirectSoundCreate answers DSERR_NODRIVER
    std::string wav_out;        // where what Play plays is written, if anywhere

    uint32_t create_device(uint32_t guid, uint32_t out_device, uint32_t outer);
    const std::vector<SoundCall>& calls() const { return calls_; }
    // Forgets the calls logged so far: a long run keeps only what it has yet to report.
    void forget_calls() { calls_.clear(); }
    // Keeps what Play plays even without a WAV file, for take_played().
    bool keep_played = false;
    // Writes the WAV file of everything played, if one was asked for.
    void finish();
    // What Play has played since the last take, as a WAV file's bytes (none: nothing played),
    // and forgets it.
    std::vector<uint8_t> take_played();
    size_t live_buffers() const;

  private:
    struct Object {
        uint32_t address = 0;
        bool buffer = false;
        int id = 0;
        uint32_t refs = 1;
        // buffers
        uint32_t data = 0, size = 0, position = 0;
        uint8_t format[18] = {};
        bool playing = false, looping = false;
    };
    using Method = uint32_t (Sound::*)(RoutineCall&, Object&);
    struct MethodDecl {
        const char* name;
        uint16_t arg_bytes; // the object pointer included
        Method run;         // nullptr: not provided
    };

    std::vector<uint8_t> wav_bytes() const;
    uint32_t make_vtable(const char* interface, const MethodDecl* methods, size_t count);
    Object* live(uint32_t address);
    uint32_t record(const Object& o, const char* method, RoutineCall& c, unsigned args,
                    uint32_t result);

    uint32_t AddRef(RoutineCall& c, Object& o);
    uint32_t Release(RoutineCall& c, Object& o);
    uint32_t CreateSoundBuffer(RoutineCall& c, Object& o);
    uint32_t SetCooperativeLevel(RoutineCall& c, Object& o);
    uint32_t GetSpeakerConfig(RoutineCall& c, Object& o);
    uint32_t SetSpeakerConfig(RoutineCall& c, Object& o);
    uint32_t GetCurrentPosition(RoutineCall& c, Object& o);
    uint32_t GetStatus(RoutineCall& c, Object& o);
    uint32_t Lock(RoutineCall& c, Object& o);
    uint32_t Play(RoutineCall& c, Object& o);
    uint32_t SetCurrentPosition(RoutineCall& c, Object& o);
    uint32_t Stop(RoutineCall& c, Object& o);
    uint32_t Unlock(RoutineCall& c, Object& o);

    static const MethodDecl DEVICE_METHODS[11];
    static const MethodDecl BUFFER_METHODS[21];

    Guest& guest_;
    uint32_t device_vtable_ = 0, buffer_vtable_ = 0;
    std::deque<Object> objects_; // stable: methods hold references while buffers are made
    int devices_ = 0, buffers_ = 0;
    uint32_t speaker_config_ = 0;
    std::vector<SoundCall> calls_;
    std::vector<uint8_t> played_;
    static constexpr uint64_t MAX_PLAYED_BYTES = 16u << 20;
    uint8_t played_format_[18] = {};
    bool have_format_ = false;
};

} // namespace gaugehost
