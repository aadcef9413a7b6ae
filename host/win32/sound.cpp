/*
 * Emulates DirectSound inside guest memory. create_device makes a device object whose first dword
 * holds the address of a table of host routines, and CreateSoundBuffer makes buffer objects the
 * same way, with their sample data in shared guest memory. Each table entry finds the live object
 * from the routine's first argument and calls a member method; a method with no member stops the
 * run instead. Every call, DirectSoundCreate included, is appended to calls_ with its arguments
 * and result. Play copies samples into played_, which wav_bytes wraps in a WAV header for finish
 * and take_played.
 */
#include "host/win32/sound.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace gaugehost {

namespace {
// Only the first dword of an object is written, with its method table's address.
constexpr uint32_t OBJECT_BYTES = 8;
// CreateSoundBuffer tests this only after the format checks, so an oversized buffer with a bad
// format reports DSERR_BADFORMAT.
constexpr uint32_t MAX_BUFFER_BYTES = 0x10000; // the host keeps sound data in its own area
// Flag bits of the DirectSound API that the methods below test or report.
constexpr uint32_t DSBCAPS_PRIMARYBUFFER = 0x1;
constexpr uint32_t DSBLOCK_FROMWRITECURSOR = 0x1;
constexpr uint32_t DSBLOCK_ENTIREBUFFER = 0x2;
constexpr uint32_t DSBPLAY_LOOPING = 0x1;
constexpr uint32_t DSBSTATUS_PLAYING = 0x1;
constexpr uint32_t DSBSTATUS_LOOPING = 0x4;

// Little-endian reads of guest bytes: {0x34, 0x12} gives 0x1234.
uint16_t u16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

// The published method order of IDirectSound and IDirectSoundBuffer; argument bytes count
// the object pointer.
const Sound::MethodDecl Sound::DEVICE_METHODS[11] = {
    {"QueryInterface", 12, nullptr},
    {"AddRef", 4, &Sound::AddRef},
    {"Release", 4, &Sound::Release},
    {"CreateSoundBuffer", 16, &Sound::CreateSoundBuffer},
    {"GetCaps", 8, nullptr},
    {"DuplicateSoundBuffer", 12, nullptr},
    {"SetCooperativeLevel", 12, &Sound::SetCooperativeLevel},
    {"Compact", 4, nullptr},
    {"GetSpeakerConfig", 8, &Sound::GetSpeakerConfig},
    {"SetSpeakerConfig", 8, &Sound::SetSpeakerConfig},
    {"Initialize", 8, nullptr},
};

// An entry with a null run becomes a routine that stops the run. arg_bytes is what the stdcall
// routine removes: Lock's 32 is the object pointer plus the seven dwords it reads as arg(1) to
// arg(7).
const Sound::MethodDecl Sound::BUFFER_METHODS[21] = {
    {"QueryInterface", 12, nullptr},
    {"AddRef", 4, &Sound::AddRef},
    {"Release", 4, &Sound::Release},
    {"GetCaps", 8, nullptr},
    {"GetCurrentPosition", 12, &Sound::GetCurrentPosition},
    {"GetFormat", 16, nullptr},
    {"GetVolume", 8, nullptr},
    {"GetPan", 8, nullptr},
    {"GetFrequency", 8, nullptr},
    {"GetStatus", 8, &Sound::GetStatus},
    {"Initialize", 12, nullptr},
    {"Lock", 32, &Sound::Lock},
    {"Play", 16, &Sound::Play},
    {"SetCurrentPosition", 8, &Sound::SetCurrentPosition},
    {"SetFormat", 8, nullptr},
    {"SetVolume", 8, nullptr},
    {"SetPan", 8, nullptr},
    {"SetFrequency", 8, nullptr},
    {"Stop", 4, &Sound::Stop},
    {"Unlock", 20, &Sound::Unlock},
    {"Restore", 4, nullptr},
};

// Built once, so every device shares one table and every buffer shares the other.
Sound::Sound(Guest& g) : guest_(g) {
    device_vtable_ = make_vtable("IDirectSound", DEVICE_METHODS, std::size(DEVICE_METHODS));
    buffer_vtable_ = make_vtable("IDirectSoundBuffer", BUFFER_METHODS, std::size(BUFFER_METHODS));
}

// Gives 4 bytes per method and writes each routine's stub address at table + 4 * i, so a method's
// slot follows its order in the array: Lock, index 11, sits at table + 44.
uint32_t Sound::make_vtable(const char* interface, const MethodDecl* methods, size_t count) {
    const uint32_t table = guest_.alloc_host(uint32_t(4 * count), 4,
                                             std::string("the ") + interface + " method table");
    for (size_t i = 0; i < count; ++i) {
        const MethodDecl& m = methods[i];
        const std::string name = std::string(interface) + "::" + m.name;
        HostRoutine routine{name, CallConv::Stdcall, m.arg_bytes, nullptr};
        if (m.run == nullptr) {
            routine.run = [name, i](RoutineCall& c) -> uint32_t {
                c.stop(name + " (method " + std::to_string(i) + ") is not provided");
                return 0;
            };
        } else {
            // The routine captures this Sound, so the Sound must outlive every guest call through
            // the table.
            routine.run = [this, name, run = m.run](RoutineCall& c) -> uint32_t {
                // arg(0) is the object pointer. A call on an unknown or released object stops the
                // run here rather than reaching the method.
                Object* o = live(c.arg(0));
                if (o == nullptr) {
                    c.stop(name + " called on " + hex32(c.arg(0)) +
                           ", which is no live DirectSound object");
                    return 0;
                }
                return (this->*run)(c, *o);
            };
        }
        guest_.write32(table + uint32_t(4 * i), guest_.add_routine(std::move(routine)));
    }
    return table;
}

// Released objects stay in objects_ with refs 0 and are skipped, so their addresses no longer
// match.
Sound::Object* Sound::live(uint32_t address) {
    for (Object& o : objects_) {
        if (o.address == address && o.refs > 0) {
            return &o;
        }
    }
    return nullptr;
}

size_t Sound::live_buffers() const {
    return size_t(std::count_if(objects_.begin(), objects_.end(),
                                [](const Object& o) { return o.buffer && o.refs > 0; }));
}

// Logs arg(1) to arg(args), leaving out the object pointer, and returns result so that each method
// can end with return record(...).
uint32_t Sound::record(const Object& o, const char* method, RoutineCall& c, unsigned args,
                       uint32_t result) {
    SoundCall call{(o.buffer ? "buffer " : "device ") + std::to_string(o.id), method, {}, result};
    for (unsigned i = 1; i <= args; ++i) {
        call.args.push_back(c.arg(i));
    }
    calls_.push_back(std::move(call));
    return result;
}

// Checked in order: an unusable out pointer is left unwritten, while aggregation or a missing
// driver writes a null device into it. Each outcome is logged.
uint32_t Sound::create_device(uint32_t guid, uint32_t out_device, uint32_t outer) {
    uint32_t result = DS_OK;
    if (out_device == 0 || !guest_.mapped(out_device, 4)) {
        result = DSERR_INVALIDPARAM;
    } else if (outer != 0) {
        result = DSERR_NOAGGREGATION;
        guest_.write32(out_device, 0);
    } else if (!device_present) {
        result = DSERR_NODRIVER;
        guest_.write32(out_device, 0);
    } else {
        Object o;
        o.address = guest_.alloc_host(OBJECT_BYTES, 8, "an IDirectSound object");
        // Devices and buffers are numbered separately from 1, so "device 1" and "buffer 1" can
        // both exist.
        o.id = ++devices_;
        guest_.write32(o.address, device_vtable_);
        objects_.push_back(o);
        guest_.write32(out_device, o.address);
    }
    calls_.push_back({"DirectSoundCreate", "DirectSoundCreate", {guid, out_device, outer}, result});
    return result;
}

// refs starts at 1, so the first AddRef returns 2.
uint32_t Sound::AddRef(RoutineCall& c, Object& o) {
    ++o.refs;
    return record(o, "AddRef", c, 0, o.refs);
}

// live passes only objects with refs above 0, so this decrement never wraps. At 0 the object is
// gone for good, and its playing flag is cleared.
uint32_t Sound::Release(RoutineCall& c, Object& o) {
    --o.refs;
    if (o.refs == 0) {
        o.playing = false;
    }
    return record(o, "Release", c, 0, o.refs);
}

// arg(1) is logged but never read; only levels 1 to 4 are accepted.
uint32_t Sound::SetCooperativeLevel(RoutineCall& c, Object& o) {
    const uint32_t level = c.arg(2);
    const uint32_t result = (level >= 1 && level <= 4) ? DS_OK : DSERR_INVALIDPARAM;
    return record(o, "SetCooperativeLevel", c, 2, result);
}

// speaker_config_ belongs to Sound, so all devices share it. It reads 0 until some device sets it.
uint32_t Sound::GetSpeakerConfig(RoutineCall& c, Object& o) {
    const uint32_t out = c.arg(1);
    if (out == 0) {
        return record(o, "GetSpeakerConfig", c, 1, DSERR_INVALIDPARAM);
    }
    guest_.write32(out, speaker_config_);
    return record(o, "GetSpeakerConfig", c, 1, DS_OK);
}

uint32_t Sound::SetSpeakerConfig(RoutineCall& c, Object& o) {
    speaker_config_ = c.arg(1);
    return record(o, "SetSpeakerConfig", c, 1, DS_OK);
}

// Checks run in this order: aggregation, pointers, a descriptor size of 20 or 36, primary buffer,
// byte count and format pointer, PCM format, and the size cap. Only the first 20 bytes of the
// descriptor are read: size at 0, flags at 4, byte count at 8 and the format pointer at 16.
uint32_t Sound::CreateSoundBuffer(RoutineCall& c, Object& o) {
    const uint32_t desc = c.arg(1), out = c.arg(2), outer = c.arg(3);
    auto fail = [&](uint32_t code) { return record(o, "CreateSoundBuffer", c, 3, code); };
    if (outer != 0) {
        return fail(DSERR_NOAGGREGATION);
    }
    if (desc == 0 || out == 0 || !guest_.mapped(desc, 20) || !guest_.mapped(out, 4)) {
        return fail(DSERR_INVALIDPARAM);
    }
    uint8_t d[20];
    guest_.read(desc, d, 20);
    const uint32_t size = u32(d), flags = u32(d + 4), bytes = u32(d + 8), format = u32(d + 16);
    if (size != 20 && size != 36) {
        return fail(DSERR_INVALIDPARAM);
    }
    if (flags & DSBCAPS_PRIMARYBUFFER) {
        return fail(DSERR_UNSUPPORTED);
    }
    if (bytes < 4 || bytes > 0x0FFFFFFF || format == 0 || !guest_.mapped(format, 16)) {
        return fail(DSERR_INVALIDPARAM);
    }
    Object b;
    // Only the 16 PCM bytes are read, so the last two bytes of format stay zero.
    guest_.read(format, b.format, 16);
    const uint16_t tag = u16(b.format), channels = u16(b.format + 2);
    const uint16_t align = u16(b.format + 12), bits = u16(b.format + 14);
    // Block alignment must match the sample layout: stereo 16-bit needs 4 and mono 8-bit needs 1.
    if (tag != 1 || channels < 1 || channels > 2 || (bits != 8 && bits != 16) ||
        align != channels * bits / 8) {
        return fail(DSERR_BADFORMAT);
    }
    if (bytes > MAX_BUFFER_BYTES) {
        return fail(DSERR_OUTOFMEMORY);
    }
    b.address = guest_.alloc_host(OBJECT_BYTES, 8, "an IDirectSoundBuffer object");
    b.buffer = true;
    b.id = ++buffers_;
    b.size = bytes;
    // The data starts at 16-byte alignment, with the cursor at 0.
    b.data = guest_.alloc_shared(bytes, 16);
    guest_.write32(b.address, buffer_vtable_);
    guest_.write32(out, b.address);
    objects_.push_back(b);
    // Logged against the device that made the buffer, not the new buffer.
    return record(o, "CreateSoundBuffer", c, 3, DS_OK);
}

// Both the play and write cursors report the same position, and either out pointer may be null.
uint32_t Sound::GetCurrentPosition(RoutineCall& c, Object& o) {
    if (c.arg(1) != 0) {
        guest_.write32(c.arg(1), o.position);
    }
    if (c.arg(2) != 0) {
        guest_.write32(c.arg(2), o.position);
    }
    return record(o, "GetCurrentPosition", c, 2, DS_OK);
}

uint32_t Sound::GetStatus(RoutineCall& c, Object& o) {
    if (c.arg(1) == 0) {
        return record(o, "GetStatus", c, 1, DSERR_INVALIDPARAM);
    }
    guest_.write32(c.arg(1),
                   (o.playing ? DSBSTATUS_PLAYING : 0) | (o.looping ? DSBSTATUS_LOOPING : 0));
    return record(o, "GetStatus", c, 1, DS_OK);
}

// The flags can replace the offset with the cursor and the byte count with the whole buffer. The
// offset and count are then checked against the buffer's size.
uint32_t Sound::Lock(RoutineCall& c, Object& o) {
    uint32_t offset = c.arg(1), bytes = c.arg(2);
    const uint32_t p1 = c.arg(3), l1 = c.arg(4), p2 = c.arg(5), l2 = c.arg(6), flags = c.arg(7);
    if (flags & DSBLOCK_FROMWRITECURSOR) {
        offset = o.position;
    }
    if (flags & DSBLOCK_ENTIREBUFFER) {
        bytes = o.size;
    }
    if (p1 == 0 || l1 == 0 || bytes == 0 || bytes > o.size || offset >= o.size) {
        return record(o, "Lock", c, 7, DSERR_INVALIDPARAM);
    }
    // A lock that runs past the end wraps round to the start: the second region.
    const uint32_t first = std::min(bytes, o.size - offset);
    // Take size 1000, offset 900 and 300 bytes: first is 100, so p1 gets data + 900 and l1 gets
    // 100, then p2 gets data and l2 gets 200. Without a wrap, the second pointer and length both
    // get 0.
    guest_.write32(p1, o.data + offset);
    guest_.write32(l1, first);
    if (p2 != 0) {
        guest_.write32(p2, first < bytes ? o.data : 0);
    }
    if (l2 != 0) {
        guest_.write32(l2, p2 != 0 ? bytes - first : 0);
    }
    return record(o, "Lock", c, 7, DS_OK);
}

// Checks only that the first region lies inside the buffer, and does so in 64 bits so that a large
// l1 cannot wrap. With data 0x1000 and size 0x100, p1 0x10F0 with l1 0x20 ends at 0x1110 and
// fails.
uint32_t Sound::Unlock(RoutineCall& c, Object& o) {
    const uint32_t p1 = c.arg(1), l1 = c.arg(2);
    const bool inside = p1 >= o.data && uint64_t(p1) + l1 <= uint64_t(o.data) + o.size;
    return record(o, "Unlock", c, 4, inside ? DS_OK : DSERR_INVALIDPARAM);
}

// arg(1) must be 0, and arg(3) holds the play flags. arg(2) is only logged.
uint32_t Sound::Play(RoutineCall& c, Object& o) {
    if (c.arg(1) != 0) {
        return record(o, "Play", c, 3, DSERR_INVALIDPARAM);
    }
    o.playing = true;
    o.looping = (c.arg(3) & DSBPLAY_LOOPING) != 0;
    // Nothing plays in real time: what the buffer holds from the play cursor on is what a
    // listener would hear (once, for a looping sound).
    if (!have_format_) {
        // The first buffer ever played sets the WAV format for everything kept after it, even
        // buffers in another format.
        std::memcpy(played_format_, o.format, sizeof played_format_);
        have_format_ = true;
    }
    // Kept only for the WAV file: a host that writes none must not grow with every Play.
    // What Play plays is kept for the WAV file up to a fixed total, whatever a module plays.
    if ((!wav_out.empty() || keep_played) && played_.size() < MAX_PLAYED_BYTES) {
        // Copies from the cursor to the buffer's end, limited by the room left: a 0x8000-byte
        // buffer at position 0x1000 gives 0x7000 bytes.
        const uint32_t n =
            uint32_t(std::min<uint64_t>(o.size - o.position, MAX_PLAYED_BYTES - played_.size()));
        std::vector<uint8_t> samples(n);
        guest_.read(o.data + o.position, samples.data(), n);
        played_.insert(played_.end(), samples.begin(), samples.end());
    }
    return record(o, "Play", c, 3, DS_OK);
}

uint32_t Sound::SetCurrentPosition(RoutineCall& c, Object& o) {
    const uint32_t position = c.arg(1);
    if (position >= o.size) {
        return record(o, "SetCurrentPosition", c, 1, DSERR_INVALIDPARAM);
    }
    o.position = position;
    return record(o, "SetCurrentPosition", c, 1, DS_OK);
}

uint32_t Sound::Stop(RoutineCall& c, Object& o) {
    o.playing = false;
    return record(o, "Stop", c, 0, DS_OK);
}

// Returns no bytes at all, not even a header, when nothing has played. The clear means a later
// finish writes only what plays after this take; the recorded format stays.
std::vector<uint8_t> Sound::take_played() {
    if (played_.empty()) {
        return {};
    }
    std::vector<uint8_t> wav = wav_bytes();
    played_.clear();
    return wav;
}

// With a path set, the file is written even when nothing played: a header alone, 44 bytes.
void Sound::finish() {
    if (wav_out.empty()) {
        return;
    }
    const std::vector<uint8_t> out = wav_bytes();
    std::ofstream file(wav_out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    // Buffered bytes fail only when flushed: a full disk is found here, not ignored.
    file.flush();
    file.close();
    // Checked after close, so this also catches a failure to open or write the file.
    if (file.fail()) {
        throw BadInput("cannot write " + wav_out);
    }
}

// With 3 bytes played the output is 48 bytes: the RIFF length is 40 and the data length is 3,
// which leaves out the pad byte.
std::vector<uint8_t> Sound::wav_bytes() const {
    // A 44-byte header, the samples and a pad byte to an even length.
    std::vector<uint8_t> out(44 + played_.size() + (played_.size() & 1), 0);
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out[at + size_t(i)] = uint8_t(v >> (8 * i));
        }
    };
    auto tag = [&](size_t at, const char* t) { std::memcpy(&out[at], t, 4); };
    tag(0, "RIFF");
    put(4, uint32_t(out.size() - 8), 4);
    tag(8, "WAVE");
    tag(12, "fmt ");
    put(16, 16, 4);
    if (have_format_) {
        // The first 16 bytes of the recorded format, matching the fmt chunk length of 16 written
        // above.
        std::memcpy(&out[20], played_format_, 16);
    } else {
        // Used when nothing has played: 8-bit mono at 22050 samples a second.
        put(20, 1, 2);     // PCM
        put(22, 1, 2);     // mono
        put(24, 22050, 4); // samples a second
        put(28, 22050, 4); // bytes a second
        put(32, 1, 2);     // block
        put(34, 8, 2);     // bits
    }
    tag(36, "data");
    put(40, uint32_t(played_.size()), 4);
    std::copy(played_.begin(), played_.end(), out.begin() + 44);
    return out;
}

} // namespace gaugehost
