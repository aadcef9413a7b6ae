// The host's Windows calls and DirectSound objects, called the way guest code calls them:
// through their stubs, so the stack cleanup of each declaration is checked too.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "host/panel/session.h"
#include "host/process/emulated_process.h"
#include "host/win32/dsound.h"
#include "tests/host/fixture.h"

namespace {

using namespace gaugehost;

constexpr uint64_t BUDGET = 1000;

uint32_t put_text(Guest& g, const std::string& text) {
    const uint32_t at = g.alloc_shared(uint32_t(text.size() + 1), 1);
    g.write(at, text.c_str(), uint32_t(text.size() + 1));
    return at;
}

// Calls a host routine as guest code would; checks it removed what its convention says.
uint32_t call_routine(Guest& g, uint32_t stub, const std::vector<uint32_t>& args,
                      uint32_t removes) {
    const CallOutcome out = g.call(stub, args, BUDGET);
    EXPECT_EQ(out.stop, StopKind::Returned) << out.message;
    EXPECT_EQ(out.removed_bytes, removes);
    return out.eax;
}

TEST(HostWin32, ModuleFileResourcesAndFormatting) {
    Session s(hosttest::gau_path("quarn.dial1"), {});
    Guest& g = emulated_process(s.process()).emulator();
    Win32& w = emulated_process(s.process()).win32();
    const uint32_t base = s.module().base;
    auto fn = [&](const char* dll, const char* name) { return *w.resolve(dll, name); };

    // A buffer too small: cut to size - 1 characters and a NUL, the size returned.
    const uint32_t buffer = g.alloc_shared(64, 4);
    EXPECT_EQ(call_routine(g, fn("KERNEL32.dll", "GetModuleFileNameA"), {base, buffer, 8}, 12), 8u);
    EXPECT_EQ(g.read_cstring(buffer), "C:\\FS98");
    const uint32_t length =
        call_routine(g, fn("KERNEL32.dll", "GetModuleFileNameA"), {0, buffer, 64}, 12);
    EXPECT_EQ(g.read_cstring(buffer), "C:\\FS98\\GAUGES\\quarn.dial1.gau");
    EXPECT_EQ(length, g.read_cstring(buffer).size());
    const uint32_t path = put_text(g, "c:\\fs98\\gauges\\QUARN.DIAL1.GAU");
    EXPECT_EQ(call_routine(g, fn("KERNEL32.dll", "GetModuleHandleA"), {path}, 4), base);
    EXPECT_EQ(call_routine(g, fn("KERNEL32.dll", "GetModuleHandleA"),
                           {put_text(g, "libgcc_s_dw2-1.dll")}, 4),
              0u);

    // The needle bitmap: found by number, loaded at its place in the image.
    const uint32_t found =
        call_routine(g, fn("KERNEL32.dll", "FindResourceA"), {base, 8192, 2}, 12);
    ASSERT_NE(found, 0u);
    uint32_t rva = 0, size = 0;
    for (const PeResource& r : s.pe().resources) {
        if (!r.name.named && r.name.id == 8192) {
            rva = r.rva;
            size = r.size;
        }
    }
    EXPECT_EQ(call_routine(g, fn("KERNEL32.dll", "LoadResource"), {base, found}, 8), base + rva);
    EXPECT_EQ(call_routine(g, fn("KERNEL32.dll", "SizeofResource"), {base, found}, 8), size);
    EXPECT_EQ(g.read32(base + rva), 40u); // a BITMAPINFOHEADER starts there
    EXPECT_EQ(call_routine(g, fn("KERNEL32.dll", "FindResourceA"),
                           {base, put_text(g, "KLICK"), put_text(g, "WAV")}, 12),
              0u);

    // wsprintfA is cdecl: the caller removes the arguments.
    const uint32_t format = put_text(g, "%5d|%-4s|%03X|%c");
    EXPECT_EQ(call_routine(g, fn("USER32.dll", "wsprintfA"),
                           {buffer, format, uint32_t(-42), put_text(g, "ab"), 0xAB, 'z'}, 0),
              16u);
    EXPECT_EQ(g.read_cstring(buffer), "  -42|ab  |0AB|z");
    EXPECT_FALSE(w.resolve("KERNEL32.dll", "CreateFileA"));
    EXPECT_TRUE(s.violations().empty());
}

// Lengths from the module never size the host's memory: a block routine given a range the
// guest does not have stops the run and says so, and stream output is kept up to a fixed total.
// The host's memory is not the module's to unprotect (its own image is), nor to have a host
// routine write into.
TEST(HostWin32, HostMemoryIsNotTheModulesToUnprotectOrHaveWritten) {
    Session s(hosttest::gau_path("quarn.dial1"), {});
    Guest& g = emulated_process(s.process()).emulator();
    const uint32_t protect =
        *emulated_process(s.process()).win32().resolve("KERNEL32.dll", "VirtualProtect");
    const uint32_t last_error =
        *emulated_process(s.process()).win32().resolve("KERNEL32.dll", "GetLastError");
    const uint32_t old = g.alloc_shared(4, 4);
    constexpr uint32_t EXECUTE_READWRITE = 0x40, ERROR_INVALID_ADDRESS = 487;
    for (const uint32_t at : {s.services_table(), layout::GDT, layout::STUBS + 0x20, layout::TEB,
                              layout::HOST_DATA + layout::HOST_DATA_SIZE - 1}) {
        EXPECT_EQ(call_routine(g, protect, {at, 4, EXECUTE_READWRITE, old}, 16), 0u) << at;
        EXPECT_EQ(call_routine(g, last_error, {}, 0), ERROR_INVALID_ADDRESS) << at;
    }
    EXPECT_EQ(call_routine(g, protect, {s.module().base, 4, EXECUTE_READWRITE, old}, 16), 1u);

    // A text buffer's guard page is the host's too, and a routine may not write past the
    // buffer for the module.
    const uint32_t text = g.alloc_text(4);
    EXPECT_EQ(call_routine(g, protect, {text + 4, 1, EXECUTE_READWRITE, old}, 16), 0u);
    const uint32_t wsprintf =
        *emulated_process(s.process()).win32().resolve("USER32.dll", "wsprintfA");
    const uint32_t format = g.alloc_shared(8, 4);
    g.write(format, "%s", 3);
    const uint32_t long_text = g.alloc_shared(8, 4);
    g.write(long_text, "ABCDEF", 7);
    EXPECT_EQ(g.call(wsprintf, {text, format, text + 1}, BUDGET).stop, StopKind::Returned);
    const CallOutcome past = g.call(wsprintf, {text, format, long_text}, BUDGET);
    EXPECT_EQ(past.stop, StopKind::Refused);
    EXPECT_EQ(past.message, "had USER32.dll!wsprintfA write past a text buffer of 4 bytes: byte 4");

    const uint32_t file_name =
        *emulated_process(s.process()).win32().resolve("KERNEL32.dll", "GetModuleFileNameA");
    const CallOutcome out = g.call(file_name, {0, s.services_table(), 64}, BUDGET);
    EXPECT_EQ(out.stop, StopKind::Refused);
    EXPECT_EQ(out.message, "had KERNEL32.dll!GetModuleFileNameA write to the panel services table "
                           "at " +
                               hex32(s.services_table()));
}

TEST(HostWin32, GuestLengthsAreCheckedBeforeAnythingIsTouched) {
    Session s(hosttest::gau_path("quarn.dial1"), {});
    Guest& g = emulated_process(s.process()).emulator();
    Win32& w = emulated_process(s.process()).win32();
    auto fn = [&](const char* name) { return *w.resolve("msvcrt.dll", name); };
    const uint32_t block = g.alloc_shared(16, 4);
    for (const char* routine : {"memcpy", "memcmp"}) {
        for (const uint32_t length : {0xFFFFFFFFu, 0x80000000u, 0x01000000u}) {
            const CallOutcome out = g.call(fn(routine), {block, block, length}, BUDGET);
            EXPECT_EQ(out.stop, StopKind::HostStop) << routine << " " << length;
            EXPECT_NE(out.message.find("beyond the guest's memory"), std::string::npos)
                << out.message;
        }
        EXPECT_EQ(g.call(fn(routine), {block, block + 8, 8}, BUDGET).stop, StopKind::Returned);
    }
    const uint32_t stdout_file = *w.resolve("msvcrt.dll", "_iob") + 32;
    EXPECT_EQ(g.call(fn("fwrite"), {0xFFFF0000u, 1, 0x10000, stdout_file}, BUDGET).stop,
              StopKind::HostStop);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(g.call(fn("fwrite"), {layout::STACK, 0x100, 0x100, stdout_file}, BUDGET).eax,
                  0x100u);
    }
    size_t kept = 0;
    for (const StreamWrite& write : w.stream_writes()) {
        kept += write.text.size();
    }
    EXPECT_LE(kept, 1024u * 1024u + 64u);
}

// Every import the host declares, called as guest code calls it, with the argument bytes
// Windows gives it (the @N of a stdcall name; a cdecl routine's fixed arguments). A routine
// that returns must leave the stack as its convention says; a misuse must fail the way
// Windows fails it, or stop the run where Windows would end the process.
struct ImportRig {
    Session s{hosttest::gau_path("quarn.dial1"), {}};
    Guest& g = emulated_process(s.process()).emulator();
    uint32_t base = s.module().base;
    uint32_t buf = g.alloc_shared(64, 4);
    uint32_t freed = 0; // a block the heap gave out and took back
    uint32_t fn(const char* dll, const char* name) {
        return *emulated_process(s.process()).win32().resolve(dll, name);
    }
    uint32_t text(const std::string& t) { return put_text(g, t); }
};

constexpr uint32_t NONZERO = 0xFEEDF00Du;
constexpr uint32_t SAME_ERROR = 0xFFFFFFFFu; // the last error is left as it was

struct ImportCase {
    const char* dll;
    const char* name;
    uint16_t windows_arg_bytes;
    std::vector<uint32_t> (*args)(ImportRig&);
    uint32_t eax = 0;                 // NONZERO: anything but 0
    uint32_t last_error = SAME_ERROR; // what GetLastError answers afterwards
    const char* stops = nullptr;      // the run stops, with this in its message
};

using A = std::vector<uint32_t>;
const ImportCase IMPORT_CASES[] = {
    {"KERNEL32.dll", "DeleteCriticalSection", 4, [](ImportRig& r) { return A{r.buf}; }},
    {"KERNEL32.dll", "EnterCriticalSection", 4, [](ImportRig& r) { return A{r.buf}; }},
    {"KERNEL32.dll", "FindResourceA", 12,
     [](ImportRig&) {
         return A{0x1234, 1, 2};
     },
     0, 6},
    {"KERNEL32.dll", "FreeLibrary", 4, [](ImportRig&) { return A{0x1234}; }, 0, 6},
    {"KERNEL32.dll", "GetLastError", 0, [](ImportRig&) { return A{}; }, 0x4242},
    {"KERNEL32.dll", "GetModuleFileNameA", 12,
     [](ImportRig& r) {
         return A{0x1234, r.buf, 64};
     },
     0, 126},
    {"KERNEL32.dll", "GetModuleHandleA", 4, [](ImportRig& r) { return A{r.text("nosuch.dll")}; }, 0,
     126},
    // A name the DLL does not export.
    {"KERNEL32.dll", "GetProcAddress", 8,
     [](ImportRig& r) {
         return A{SYSTEM_DLL_HANDLE, r.text("CreateFileA")};
     },
     0, 127},
    {"KERNEL32.dll", "InitializeCriticalSection", 4, [](ImportRig& r) { return A{r.buf + 32}; }},
    {"KERNEL32.dll", "LeaveCriticalSection", 4, [](ImportRig& r) { return A{r.buf + 32}; }, 0,
     SAME_ERROR, "does not hold"},
    {"KERNEL32.dll", "LoadLibraryA", 4, [](ImportRig& r) { return A{r.text("KERNEL32")}; },
     SYSTEM_DLL_HANDLE},
    {"KERNEL32.dll", "LoadResource", 8,
     [](ImportRig& r) {
         return A{r.base, r.buf};
     },
     0, 6},
    {"KERNEL32.dll", "LockResource", 4, [](ImportRig& r) { return A{r.buf}; }, NONZERO},
    {"KERNEL32.dll", "SetLastError", 4, [](ImportRig&) { return A{5}; }, 0, 5},
    {"KERNEL32.dll", "SizeofResource", 8,
     [](ImportRig& r) {
         return A{r.base, r.buf};
     },
     0, 6},
    {"KERNEL32.dll", "Sleep", 4, [](ImportRig&) { return A{10}; }},
    {"KERNEL32.dll", "TlsGetValue", 4, [](ImportRig&) { return A{64}; }, 0, 87},
    // No place for the old protection.
    {"KERNEL32.dll", "VirtualProtect", 16,
     [](ImportRig& r) {
         return A{r.base, 4, 0x40, 0};
     },
     0, 998},
    {"KERNEL32.dll", "VirtualQuery", 12,
     [](ImportRig& r) {
         return A{r.base, r.buf, 27};
     },
     0, 24},
    {"msvcrt.dll", "__setusermatherr", 4, [](ImportRig&) { return A{0}; }},
    {"msvcrt.dll", "_amsg_exit", 4, [](ImportRig&) { return A{31}; }, 0, SAME_ERROR,
     "the module ended the process: _amsg_exit(31)"},
    {"msvcrt.dll", "_errno", 0, [](ImportRig&) { return A{}; }, NONZERO},
    // Bound to guest code that calls every routine of a table; an empty one here.
    {"msvcrt.dll", "_initterm", 8,
     [](ImportRig& r) {
         return A{r.buf, r.buf};
     }},
    // Data: bound, never called.
    {"msvcrt.dll", "_iob", 0, nullptr},
    {"msvcrt.dll", "_lock", 4, [](ImportRig&) { return A{1}; }},
    {"msvcrt.dll", "_unlock", 4, [](ImportRig&) { return A{1}; }},
    {"msvcrt.dll", "abort", 0, [](ImportRig&) { return A{}; }, 0, SAME_ERROR,
     "the module ended the process: abort()"},
    {"msvcrt.dll", "calloc", 8,
     [](ImportRig&) {
         return A{0x10000, 0x10000};
     }},
    {"msvcrt.dll", "free", 4, [](ImportRig& r) { return A{r.freed}; }, 0, SAME_ERROR,
     "or freed twice"},
    {"msvcrt.dll", "fwrite", 16,
     [](ImportRig& r) {
         return A{r.buf, 1, 1, r.buf};
     },
     0, SAME_ERROR, "which is no FILE of the run-time library"},
    {"msvcrt.dll", "malloc", 4, [](ImportRig&) { return A{0x7FFFFFFF}; }},
    {"msvcrt.dll", "memcmp", 12,
     [](ImportRig& r) {
         return A{r.buf, r.text("x"), 2};
     },
     NONZERO},
    {"msvcrt.dll", "memcpy", 12,
     [](ImportRig& r) {
         return A{r.buf, r.buf + 8, 8};
     },
     NONZERO},
    {"msvcrt.dll", "realloc", 8,
     [](ImportRig& r) {
         return A{r.buf, 4};
     },
     0, SAME_ERROR, "not a block the heap gave out"},
    {"msvcrt.dll", "strlen", 4, [](ImportRig& r) { return A{r.text("abc")}; }, 3},
    {"msvcrt.dll", "strncmp", 12,
     [](ImportRig& r) {
         return A{r.text("abc"), r.text("abd"), 2};
     }},
    {"msvcrt.dll", "vfprintf", 12,
     [](ImportRig& r) {
         return A{r.buf, r.text(""), r.buf};
     },
     0, SAME_ERROR, "which is no FILE of the run-time library"},
    {"USER32.dll", "GetActiveWindow", 0, [](ImportRig&) { return A{}; }, NONZERO},
    {"USER32.dll", "wsprintfA", 8,
     [](ImportRig& r) {
         return A{r.buf, r.text("%d"), 7};
     },
     1},
    {"DSOUND.dll", "DirectSoundCreate", 12,
     [](ImportRig&) {
         return A{0, 0, 0};
     },
     DSERR_INVALIDPARAM},
};

TEST(HostWin32, EveryImportKeepsItsConventionAndFailsAsWindowsDoes) {
    ImportRig r;
    r.freed = call_routine(r.g, r.fn("msvcrt.dll", "malloc"), {8}, 0);
    call_routine(r.g, r.fn("msvcrt.dll", "free"), {r.freed}, 0);
    const uint32_t set_error = r.fn("KERNEL32.dll", "SetLastError");
    const uint32_t get_error = r.fn("KERNEL32.dll", "GetLastError");

    std::set<std::string> declared, tested;
    for (const DeclaredImport& d : Win32::declared()) {
        declared.insert(std::string(d.dll) + "!" + d.name);
    }
    for (const ImportCase& t : IMPORT_CASES) {
        const std::string name = std::string(t.dll) + "!" + t.name;
        SCOPED_TRACE(name);
        tested.insert(name);
        const uint32_t at = r.fn(t.dll, t.name);
        const HostRoutine* routine = r.g.routine_at(at);
        // Windows' own routines are stdcall; the C library's, and wsprintfA with its variable
        // list, are cdecl.
        const bool stdcall = std::string(t.dll) != "msvcrt.dll" && name != "USER32.dll!wsprintfA";
        if (routine != nullptr) {
            EXPECT_EQ(routine->arg_bytes, t.windows_arg_bytes);
            EXPECT_EQ(routine->conv, stdcall ? CallConv::Stdcall : CallConv::Cdecl);
        }
        if (t.args == nullptr) {
            EXPECT_TRUE(r.g.mapped(at, 4));
            continue;
        }
        call_routine(r.g, set_error, {0x4242}, 4);
        const std::vector<uint32_t> args = t.args(r);
        const CallOutcome out = r.g.call(at, args, BUDGET);
        if (t.stops != nullptr) {
            EXPECT_EQ(out.stop, StopKind::HostStop);
            EXPECT_NE(out.message.find(t.stops), std::string::npos) << out.message;
            continue;
        }
        ASSERT_EQ(out.stop, StopKind::Returned) << out.message;
        EXPECT_EQ(out.removed_bytes, stdcall ? t.windows_arg_bytes : 0);
        if (t.eax == NONZERO) {
            EXPECT_NE(out.eax, 0u);
        } else {
            EXPECT_EQ(out.eax, t.eax);
        }
        EXPECT_EQ(call_routine(r.g, get_error, {}, 0),
                  t.last_error == SAME_ERROR ? 0x4242u : t.last_error);
    }
    EXPECT_EQ(tested, declared);
}

// malloc answers NULL only where Windows would; a block Windows could give that the host's
// heap has no room for stops the run as the host's shortage.
TEST(HostWin32, TheHeapsShortageIsTheHostsAndNullIsWindowsOwn) {
    ImportRig r;
    const uint32_t malloc = r.fn("msvcrt.dll", "malloc");
    EXPECT_EQ(call_routine(r.g, malloc, {GuestHeap::LARGEST_BLOCK_WINDOWS_GIVES + 1}, 0), 0u);
    const auto short_of_room = [&](uint32_t bytes) {
        const CallOutcome out = r.g.call(malloc, {bytes}, BUDGET);
        EXPECT_EQ(out.stop, StopKind::HostLimit) << bytes;
        EXPECT_EQ(out.message, "the module needs more than the host's 4096 KiB for its heap");
    };
    short_of_room(layout::HEAP_SIZE + 1);
    EXPECT_NE(call_routine(r.g, malloc, {layout::HEAP_SIZE / 2}, 0), 0u);
    short_of_room(layout::HEAP_SIZE / 2 + 1);
    EXPECT_NE(call_routine(r.g, malloc, {layout::HEAP_SIZE / 2}, 0), 0u);
}

struct SoundRig {
    Guest g;
    DirectSound sound{g};
    uint32_t out = g.alloc_shared(32, 4);
    uint32_t method(uint32_t object, int slot) { return g.read32(g.read32(object) + 4u * slot); }
    uint32_t device() {
        EXPECT_EQ(sound.create_device(0, out, 0), DS_OK);
        return g.read32(out);
    }
    uint32_t buffer(uint32_t dev, uint32_t bytes) {
        const uint32_t format = g.alloc_shared(18, 4);
        const uint8_t pcm8[18] = {1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x22, 0x56, 0, 0, 1, 0, 8, 0, 0, 0};
        g.write(format, pcm8, 18);
        const uint32_t desc = g.alloc_shared(20, 4);
        const uint32_t fields[5] = {20, 0x000100E2, bytes, 0, format};
        for (uint32_t i = 0; i < 5; ++i) {
            g.write32(desc + 4 * i, fields[i]);
        }
        EXPECT_EQ(call_routine(g, method(dev, 3), {dev, desc, out, 0}, 16), DS_OK);
        return g.read32(out);
    }
};

TEST(HostSound, LockWrapsPlayRecordsAndReleasedBufferIsCaught) {
    SoundRig rig;
    // Play keeps what it plays only when a WAV file is wanted.
    rig.sound.wav_out = hosttest::temp_path("played.wav");
    const uint32_t dev = rig.device();
    const uint32_t buf = rig.buffer(dev, 10);
    const uint32_t regions = rig.g.alloc_shared(16, 4);
    // Six bytes from offset 8 of a 10-byte buffer: two at the end, four from the start.
    EXPECT_EQ(call_routine(rig.g, rig.method(buf, 11),
                           {buf, 8, 6, regions, regions + 4, regions + 8, regions + 12, 0}, 32),
              DS_OK);
    const uint32_t first = rig.g.read32(regions), start = rig.g.read32(regions + 8);
    EXPECT_EQ(first, start + 8);
    EXPECT_EQ(rig.g.read32(regions + 4), 2u);
    EXPECT_EQ(rig.g.read32(regions + 12), 4u);
    EXPECT_EQ(
        call_routine(rig.g, rig.method(buf, 11), {buf, 10, 1, regions, regions + 4, 0, 0, 0}, 32),
        DSERR_INVALIDPARAM);
    const uint8_t samples[10] = {0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    rig.g.write(start, samples, 10);
    EXPECT_EQ(call_routine(rig.g, rig.method(buf, 13), {buf, 7}, 8), DS_OK);
    EXPECT_EQ(call_routine(rig.g, rig.method(buf, 12), {buf, 0, 0, 0}, 16), DS_OK);
    const uint32_t play = rig.method(buf, 12);
    EXPECT_EQ(call_routine(rig.g, rig.method(buf, 2), {buf}, 4), 0u);
    EXPECT_EQ(rig.sound.live_buffers(), 0u);

    const auto& calls = rig.sound.calls();
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[5].object, "buffer 1");
    EXPECT_EQ(calls[5].method, "Play");
    EXPECT_EQ(calls[5].args, (std::vector<uint32_t>{0, 0, 0}));

    // Using the buffer after its last Release stops the run with the method's name.
    const CallOutcome after = rig.g.call(play, {buf, 0, 0, 0}, BUDGET);
    EXPECT_EQ(after.stop, StopKind::HostStop);
    EXPECT_NE(after.message.find("IDirectSoundBuffer::Play called on"), std::string::npos)
        << after.message;

    // What Play played, from the play cursor on, as a WAV file.
    rig.sound.finish();
    std::ifstream in(rig.sound.wav_out, std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(wav.size(), 44u + 4u);
    EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.end()),
              (std::vector<uint8_t>{7, 8, 9, 0}));
}

// A buffer a real device would give is never refused as the module's error: lacking the room,
// for one buffer or for all of them, stops the run as the host's shortage.
TEST(HostSound, BuffersTheHostHasNoRoomForAreTheHostsShortage) {
    SoundRig rig;
    const uint32_t dev = rig.device();
    const auto create = [&](uint32_t bytes) {
        const uint32_t format = rig.g.alloc_shared(18, 4);
        const uint8_t pcm8[18] = {1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x22, 0x56, 0, 0, 1, 0, 8, 0, 0, 0};
        rig.g.write(format, pcm8, 18);
        const uint32_t desc = rig.g.alloc_shared(20, 4);
        const uint32_t fields[5] = {20, 0x000100E2, bytes, 0, format};
        for (uint32_t i = 0; i < 5; ++i) {
            rig.g.write32(desc + 4 * i, fields[i]);
        }
        return rig.g.call(rig.method(dev, 3), {dev, desc, rig.out, 0}, BUDGET);
    };
    const CallOutcome one_too_large = create(0x10001);
    EXPECT_EQ(one_too_large.stop, StopKind::HostLimit);
    EXPECT_EQ(one_too_large.message,
              "the module needs more than the host's 64 KiB for one sound buffer");
    EXPECT_EQ(create(0x10000).stop, StopKind::Returned);
    const CallOutcome no_room_left = create(0x10000);
    EXPECT_EQ(no_room_left.stop, StopKind::HostLimit);
    EXPECT_EQ(no_room_left.message, "the module needs more than the host's 128 KiB for its "
                                    "sound buffers and run-time data");
}

TEST(HostSound, NoDeviceModeFailsCreateAndLeavesNoObject) {
    SoundRig rig;
    rig.sound.device_present = false;
    rig.g.write32(rig.out, 0xDEADBEEF);
    EXPECT_EQ(rig.sound.create_device(0, rig.out, 0), DSERR_NODRIVER);
    EXPECT_EQ(rig.g.read32(rig.out), 0u);
}

// The click player of the real ostrel module, with and without a sound device.
TEST(HostSound, OstrelClicksWithAndWithoutSoundDevice) {
    const std::string file = hosttest::gau_path("ostrel");
    if (!std::ifstream(file)) {
        GTEST_SKIP() << "ostrel.gau not built";
    }
    const std::string script = hosttest::save_text(
        "click.json", R"({"steps":[{"click":[10,160]},{"frame":1},{"click":[10,160]}]})");
    const auto on = hosttest::gaugehost({"run", file, "--script", script});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find(R"("method":"CreateSoundBuffer")"), std::string::npos);
    EXPECT_NE(on.out.find(R"("method":"Play")"), std::string::npos);
    const auto off = hosttest::gaugehost({"run", file, "--script", script, "--no-sound"});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find(R"("result":"0x88780078")"), std::string::npos) << off.out;
    EXPECT_EQ(off.out.find(R"("method":"Play")"), std::string::npos);
}

} // namespace
