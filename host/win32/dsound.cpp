/*
 * Emulates DirectSound for a guest module: DirectSoundCreate makes a device object, the device's
 * CreateSoundBuffer makes buffer objects, and each object is an 8-byte guest block whose first
 * dword points at a host-built table of routines. The constructor builds both tables once. Each
 * provided slot finds the live Object named by the call's first argument, runs the method's body,
 * then logs the call with its result. Bodies keep the playing, looping and cursor state of each
 * Object. Play also copies samples into played_, which take_played and finish turn into WAV bytes
 * in the format of the first buffer played.
 */
#include "host/win32/dsound.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "host/machine/both_machines.h"

namespace gaugehost {

namespace {
// The size given to each guest object; only its first dword, the table pointer, is written here.
constexpr uint32_t OBJECT_BYTES = 8;
constexpr uint32_t MAX_BUFFER_BYTES = 0x10000; // the host keeps sound data in its own area
constexpr uint32_t DSBCAPS_PRIMARYBUFFER = 0x1;
constexpr uint32_t DSBLOCK_FROMWRITECURSOR = 0x1;
constexpr uint32_t DSBLOCK_ENTIREBUFFER = 0x2;
constexpr uint32_t DSBPLAY_LOOPING = 0x1;
constexpr uint32_t DSBSTATUS_PLAYING = 0x1;
constexpr uint32_t DSBSTATUS_LOOPING = 0x4;
constexpr uint16_t WAVE_FORMAT_PCM = 1;

using Object = DirectSound::Object;
using Method = DirectSound::Method;

// A provided method: Body takes (DirectSound&, RoutineCall&, Object&, then one uint32_t for
// each argument after the object).
template <class M> struct MethodBody;
// Matches a body's call operator to count the uint32_t parameters after Object&; run reads them
// from argument 1 on, since argument 0 is the object pointer itself.
template <class Body, class... Args>
struct MethodBody<uint32_t (Body::*)(DirectSound&, RoutineCall&, Object&, Args...) const> {
    static uint32_t run(DirectSound& s, RoutineCall& c, Object& o) {
        return exports_detail::with_args<1, Args...>(
            c, [&](Args... args) { return Body{}(s, c, o, args...); });
    }
    static constexpr unsigned ARGS = sizeof...(Args);
};
// The stack bytes include the object pointer, so Lock's seven arguments after the object give 4 *
// 8 = 32 bytes for the stdcall return to remove.
template <class Body> constexpr Method method(const char* name, Body) {
    using M = MethodBody<decltype(&Body::operator())>;
    return {name, uint16_t(4 * (1 + M::ARGS)), M::ARGS, &M::run};
}
// A method the host does not provide: calling it stops the run.
template <unsigned args> constexpr Method not_provided(const char* name) {
    return {name, uint16_t(4 * (1 + args)), args, nullptr};
}

// IUnknown's reference counting, the same for every interface.
constexpr Method ADD_REF =
    method("AddRef", [](DirectSound&, RoutineCall&, Object& o) -> uint32_t { return ++o.refs; });
// Release answers the new count; at zero the object stops playing and live() no longer finds it,
// so a later call through that pointer stops the run instead of reaching a body.
constexpr Method RELEASE = method("Release", [](DirectSound&, RoutineCall&, Object& o) -> uint32_t {
    if (--o.refs == 0) {
        o.playing = false;
    }
    return o.refs;
});

// Accepts only PCM with one or two channels of 8 or 16 bits whose block_align is one frame's
// bytes: stereo 16-bit needs 2 * 16 / 8 = 4, mono 8-bit needs 1.
bool valid_pcm(const WaveFormatEx& f) {
    const uint16_t channels = f.channels, bits = f.bits_per_sample;
    return f.format_tag == WAVE_FORMAT_PCM && channels >= 1 && channels <= 2 &&
           (bits == 8 || bits == 16) && f.block_align == channels * bits / 8;
}
} // namespace

std::span<const Export<DirectSound>> DirectSound::exports() {
    // DirectSoundCreate's three dword parameters give it 12 stdcall argument bytes; the body only
    // forwards to create_device.
    static constexpr Export<DirectSound> EXPORTS[] = {
        stdcall_routine(
            "DirectSoundCreate",
            [](DirectSound& s, RoutineCall&, uint32_t guid, uint32_t out,
               uint32_t outer) -> uint32_t { return s.create_device(guid, out, outer); }),
    };
    return EXPORTS;
}

// IDirectSound, in its published method order.
std::span<const Method> DirectSound::device_methods() {
    static constexpr Method METHODS[] = {
        not_provided<2>("QueryInterface"),
        ADD_REF,
        RELEASE,
        method("CreateSoundBuffer",
               [](DirectSound& s, RoutineCall&, Object& o, uint32_t desc, uint32_t out,
                  uint32_t outer) -> uint32_t { return s.create_buffer(o, desc, out, outer); }),
        not_provided<1>("GetCaps"),
        not_provided<2>("DuplicateSoundBuffer"),
        method("SetCooperativeLevel",
               [](DirectSound&, RoutineCall&, Object&, uint32_t, uint32_t level) -> uint32_t {
                   // The first argument is not looked at; a level from 1 to 4 is accepted with no
                   // further effect, and anything else is DSERR_INVALIDPARAM.
                   return (level >= 1 && level <= 4) ? DS_OK : DSERR_INVALIDPARAM;
               }),
        not_provided<0>("Compact"),
        method("GetSpeakerConfig",
               [](DirectSound& s, RoutineCall&, Object&, uint32_t out) -> uint32_t {
                   if (out == 0) {
                       return DSERR_INVALIDPARAM;
                   }
                   // Answers whatever SetSpeakerConfig last stored, 0 before any, since
                   // SetSpeakerConfig takes any value unchecked.
                   s.guest_.write32(out, s.speaker_config_);
                   return DS_OK;
               }),
        method("SetSpeakerConfig",
               [](DirectSound& s, RoutineCall&, Object&, uint32_t config) -> uint32_t {
                   s.speaker_config_ = config;
                   return DS_OK;
               }),
        not_provided<1>("Initialize"),
    };
    static_assert(same_methods(METHODS, DIRECTSOUND_METHODS));
    return METHODS;
}

// IDirectSoundBuffer, in its published method order.
std::span<const Method> DirectSound::buffer_methods() {
    static constexpr Method METHODS[] = {
        not_provided<2>("QueryInterface"),
        ADD_REF,
        RELEASE,
        not_provided<1>("GetCaps"),
        method(
            "GetCurrentPosition",
            [](DirectSound& s, RoutineCall&, Object& o, uint32_t play, uint32_t write) -> uint32_t {
                // The play and write cursors are both reported as the one stored position; a null
                // out pointer is skipped rather than refused.
                for (const uint32_t out : {play, write}) {
                    if (out != 0) {
                        s.guest_.write32(out, o.position);
                    }
                }
                return DS_OK;
            }),
        not_provided<3>("GetFormat"),
        not_provided<1>("GetVolume"),
        not_provided<1>("GetPan"),
        not_provided<1>("GetFrequency"),
        method("GetStatus",
               [](DirectSound& s, RoutineCall&, Object& o, uint32_t out) -> uint32_t {
                   if (out == 0) {
                       return DSERR_INVALIDPARAM;
                   }
                   // A looping buffer that plays answers DSBSTATUS_PLAYING | DSBSTATUS_LOOPING,
                   // 0x5; a stopped one keeps its looping bit, since Stop clears only playing.
                   s.guest_.write32(out, (o.playing ? DSBSTATUS_PLAYING : 0) |
                                             (o.looping ? DSBSTATUS_LOOPING : 0));
                   return DS_OK;
               }),
        not_provided<2>("Initialize"),
        method("Lock",
               [](DirectSound& s, RoutineCall&, Object& o, uint32_t offset, uint32_t bytes,
                  uint32_t p1, uint32_t l1, uint32_t p2, uint32_t l2, uint32_t flags) -> uint32_t {
                   // The write cursor is the same stored position that GetCurrentPosition reports,
                   // and the entire-buffer flag replaces the requested byte count before the
                   // checks below.
                   if (flags & DSBLOCK_FROMWRITECURSOR) {
                       offset = o.position;
                   }
                   if (flags & DSBLOCK_ENTIREBUFFER) {
                       bytes = o.size;
                   }
                   // bytes may not exceed the buffer, so the wrapped second region always ends at
                   // or before offset and the two regions never overlap.
                   if (p1 == 0 || l1 == 0 || bytes == 0 || bytes > o.size || offset >= o.size) {
                       return DSERR_INVALIDPARAM;
                   }
                   // A lock that runs past the end wraps round to the start: the second region.
                   const uint32_t first = std::min(bytes, o.size - offset);
                   s.guest_.write32(p1, o.data + offset);
                   s.guest_.write32(l1, first);
                   if (p2 != 0) {
                       s.guest_.write32(p2, first < bytes ? o.data : 0);
                   }
                   if (l2 != 0) {
                       s.guest_.write32(l2, p2 != 0 ? bytes - first : 0);
                   }
                   return DS_OK;
               }),
        method("Play",
               [](DirectSound& s, RoutineCall&, Object& o, uint32_t reserved, uint32_t,
                  uint32_t flags) -> uint32_t {
                   // The first argument must be 0 and the second is ignored; the looping flag is
                   // recorded before play copies samples.
                   if (reserved != 0) {
                       return DSERR_INVALIDPARAM;
                   }
                   o.looping = (flags & DSBPLAY_LOOPING) != 0;
                   s.play(o);
                   return DS_OK;
               }),
        method("SetCurrentPosition",
               [](DirectSound&, RoutineCall&, Object& o, uint32_t position) -> uint32_t {
                   // A position equal to size is refused, so the stored position always indexes a
                   // byte inside the buffer.
                   if (position >= o.size) {
                       return DSERR_INVALIDPARAM;
                   }
                   o.position = position;
                   return DS_OK;
               }),
        not_provided<1>("SetFormat"),
        not_provided<1>("SetVolume"),
        not_provided<1>("SetPan"),
        not_provided<1>("SetFrequency"),
        method("Stop",
               [](DirectSound&, RoutineCall&, Object& o) -> uint32_t {
                   o.playing = false;
                   return DS_OK;
               }),
        method("Unlock",
               [](DirectSound&, RoutineCall&, Object& o, uint32_t p1, uint32_t l1, uint32_t,
                  uint32_t) -> uint32_t {
                   // The end is summed in 64 bits so that a pointer near 4 GiB plus a length
                   // cannot wrap round to a small value that passes; the second region's arguments
                   // are not checked.
                   const bool inside =
                       p1 >= o.data && uint64_t(p1) + l1 <= uint64_t(o.data) + o.size;
                   return inside ? DS_OK : DSERR_INVALIDPARAM;
               }),
        not_provided<0>("Restore"),
    };
    static_assert(same_methods(METHODS, DIRECTSOUNDBUFFER_METHODS));
    return METHODS;
}

// Both tables are built once per DirectSound, before any object exists, so every device shares one
// table and every buffer the other.
DirectSound::DirectSound(Guest& g) : guest_(g) {
    device_vtable_ = make_vtable("IDirectSound", device_methods());
    buffer_vtable_ = make_vtable("IDirectSoundBuffer", buffer_methods());
}

uint32_t DirectSound::make_vtable(const char* interface, std::span<const Method> methods) {
    // One dword per method, filled in order below, so slot i of the guest table is method i of the
    // list.
    const uint32_t table = guest_.alloc_host(uint32_t(4 * methods.size()), 4,
                                             std::string("the ") + interface + " method table");
    for (size_t i = 0; i < methods.size(); ++i) {
        const Method& m = methods[i];
        const std::string name = std::string(interface) + "::" + m.name;
        HostRoutine routine{name, CallConv::Stdcall, m.arg_bytes, nullptr};
        if (m.run == nullptr) {
            // An unprovided slot stops the run naming the interface, method and slot, as in
            // IDirectSound::Compact (method 7).
            routine.run = [name, i](RoutineCall& c) -> uint32_t {
                c.stop(name + " (method " + std::to_string(i) + ") is not provided");
                return 0;
            };
        } else {
            // Every call is recorded with the arguments after the object, and its result.
            routine.run = [this, name, &m](RoutineCall& c) -> uint32_t {
                // Argument 0 must name a live object; a released or unknown pointer stops the run
                // instead of being passed to the body.
                Object* o = live(c.arg(0));
                if (o == nullptr) {
                    c.stop(name + " called on " + hex32(c.arg(0)) +
                           ", which is no live DirectSound object");
                    return 0;
                }
                // The call is logged only after the body returns, so a CreateSoundBuffer that
                // throws for lack of room leaves no entry; the label numbers devices and buffers
                // separately, as in buffer 2.
                const uint32_t result = m.run(*this, c, *o);
                SoundCall call{(o->buffer ? "buffer " : "device ") + std::to_string(o->id),
                               m.name,
                               {},
                               result};
                for (unsigned a = 1; a <= m.args; ++a) {
                    call.args.push_back(c.arg(a));
                }
                calls_.add(m.name, std::move(call));
                return result;
            };
        }
        guest_.write32(table + uint32_t(4 * i), guest_.add_routine(std::move(routine)));
    }
    return table;
}

// A linear search by guest address; released objects stay in objects_ with refs 0 and are skipped.
DirectSound::Object* DirectSound::live(uint32_t address) {
    for (Object& o : objects_) {
        if (o.address == address && o.refs > 0) {
            return &o;
        }
    }
    return nullptr;
}

size_t DirectSound::live_buffers() const {
    return size_t(std::count_if(objects_.begin(), objects_.end(),
                                [](const Object& o) { return o.buffer && o.refs > 0; }));
}

// Checks run in order: a null or unmapped out pointer gets DSERR_INVALIDPARAM with nothing
// written, while aggregation and an absent device write a null object before failing. guid is only
// logged, never examined.
uint32_t DirectSound::create_device(uint32_t guid, uint32_t out_device, uint32_t outer) {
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
        // Device ids count from 1 and are not reused after a release.
        o.id = ++devices_;
        guest_.write_host32(o.address, device_vtable_);
        objects_.push_back(o);
        guest_.write32(out_device, o.address);
    }
    // Every DirectSoundCreate is logged with its three arguments, failures included.
    calls_.add("DirectSoundCreate",
               {"DirectSoundCreate", "DirectSoundCreate", {guid, out_device, outer}, result});
    return result;
}

// The device is not consulted. Checks run from aggregation to the pointers to the descriptor's
// contents, and out is written only on success, so each failure leaves the module's variable as it
// was.
uint32_t DirectSound::create_buffer(const Object&, uint32_t desc, uint32_t out, uint32_t outer) {
    if (outer != 0) {
        return DSERR_NOAGGREGATION;
    }
    if (desc == 0 || out == 0 || !guest_.mapped(desc, sizeof(DsBufferDesc)) ||
        !guest_.mapped(out, 4)) {
        return DSERR_INVALIDPARAM;
    }
    const auto d = guest_.view<DsBufferDesc>(desc);
    const uint32_t bytes = d.buffer_bytes, format = d.format;
    // The descriptor's own size field must name one of the two accepted layouts.
    if (d.size != sizeof(DsBufferDesc) && d.size != DS_BUFFER_DESC_WITH_3D_BYTES) {
        return DSERR_INVALIDPARAM;
    }
    if (d.flags & DSBCAPS_PRIMARYBUFFER) {
        return DSERR_UNSUPPORTED;
    }
    // Sizes from 4 bytes to 0x0FFFFFFF pass here; the smaller limit below is checked only after
    // the format.
    if (bytes < 4 || bytes > 0x0FFFFFFF || format == 0 ||
        !guest_.mapped(format, PCM_FORMAT_BYTES)) {
        return DSERR_INVALIDPARAM;
    }
    // A PCM format is the 16 bytes before WAVEFORMATEX's extra-bytes count, which PCM omits.
    Object b;
    guest_.read(format, &b.format, PCM_FORMAT_BYTES);
    if (!valid_pcm(b.format)) {
        return DSERR_BADFORMAT;
    }
    // A real device would give the module a larger buffer: lacking the room is the host's
    // shortage, said as every other one is, not an error the module should see.
    if (bytes > MAX_BUFFER_BYTES) {
        // Because the format is checked first, a bad format in a buffer larger than 0x10000 bytes
        // still answers DSERR_BADFORMAT rather than stopping the run.
        throw host_shortage(MAX_BUFFER_BYTES, "one sound buffer");
    }
    b.address = guest_.alloc_host(OBJECT_BYTES, 8, "an IDirectSoundBuffer object");
    b.buffer = true;
    b.id = ++buffers_;
    b.size = bytes;
    // The sample data gets its own 16-byte-aligned block apart from the 8-byte object, and Lock
    // hands out addresses inside it.
    b.data = guest_.alloc_shared(bytes, 16);
    guest_.write_host32(b.address, buffer_vtable_);
    guest_.write32(out, b.address);
    objects_.push_back(b);
    return DS_OK;
}

void DirectSound::play(Object& o) {
    o.playing = true;
    // Nothing plays in real time: what the buffer holds from the play cursor on is what a
    // listener would hear (once, for a looping sound).
    if (!have_format_) {
        // The first buffer played fixes the WAV format for the whole recording; later buffers of
        // another format are written under it.
        played_format_ = o.format;
        have_format_ = true;
    }
    // What Play plays is kept for the WAV file up to a fixed total, whatever a module plays;
    // a host that writes none must not grow with every Play.
    if ((!wav_out.empty() || keep_played) && played_.size() < MAX_PLAYED_BYTES) {
        const uint32_t n =
            uint32_t(std::min<uint64_t>(o.size - o.position, MAX_PLAYED_BYTES - played_.size()));
        std::vector<uint8_t> samples(n);
        guest_.read(o.data + o.position, samples.data(), n);
        played_.insert(played_.end(), samples.begin(), samples.end());
    }
}

std::vector<uint8_t> DirectSound::take_played() {
    // Nothing played since the last take gives an empty vector, not a header-only WAV;
    // have_format_ stays set, so later takes keep the first format.
    if (played_.empty()) {
        return {};
    }
    std::vector<uint8_t> wav = wav_bytes();
    played_.clear();
    return wav;
}

void DirectSound::finish() {
    // A file is written whenever Play ran, even if take_played has already emptied played_; in
    // that case the file holds only the header.
    if (wav_out.empty() || !have_format_) {
        return;
    }
    const std::vector<uint8_t> out = wav_bytes();
    std::ofstream file(wav_out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    // Buffered bytes fail only when flushed: a full disk is found here, not ignored.
    file.flush();
    file.close();
    // fail() covers opening, writing and the flush and close, so any of these failing becomes
    // BadInput.
    if (file.fail()) {
        throw BadInput("cannot write " + wav_out);
    }
}

std::vector<uint8_t> DirectSound::wav_bytes() const {
    // A 44-byte header, the samples and a pad byte to an even length.
    std::vector<uint8_t> out(44 + played_.size() + (played_.size() & 1), 0);
    // Writes v little-endian in the given number of bytes.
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
    // The fmt chunk is 16 bytes, the PCM part of WAVEFORMATEX that create_buffer read, copied
    // whole into offsets 20 to 35.
    put(16, 16, 4);
    if (have_format_) {
        std::memcpy(&out[20], &played_format_, PCM_FORMAT_BYTES);
    } else {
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
