// gaugehost's machine on the real CPU: a Windows program that Wine runs. It loads the module
// with Windows' own loader, so the module's imports bind to Wine's KERNEL32, USER32 and
// DSOUND, and carries out gaugehost's requests over its standard input and output (see
// wine_protocol.h): reads and writes of memory, host routines the module may call, and calls
// into the module, each checked around the call on the CPU itself.
//
// Built for the Pentium like the modules. One thread runs the module; a second one only
// watches the time of a call.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <stdint.h>
#include <string.h>

#include "host/machine/wine_protocol.h"

using namespace gaugehost::wine;

namespace {

HANDLE g_in, g_out;

// Ends the program when gaugehost is gone: there is nobody left to report to.
[[noreturn]] void lost() {
    ExitProcess(3);
}

void read_all(void* to, uint32_t bytes) {
    auto* p = static_cast<uint8_t*>(to);
    while (bytes > 0) {
        DWORD got = 0;
        if (!ReadFile(g_in, p, bytes, &got, nullptr) || got == 0) {
            lost();
        }
        p += got;
        bytes -= got;
    }
}

void write_all(const void* from, uint32_t bytes) {
    const auto* p = static_cast<const uint8_t*>(from);
    while (bytes > 0) {
        DWORD put = 0;
        if (!WriteFile(g_out, p, bytes, &put, nullptr) || put == 0) {
            lost();
        }
        p += put;
        bytes -= put;
    }
}

void send(uint32_t message, uint32_t status, uint32_t a, uint32_t b, const void* payload,
          uint32_t length) {
    const Reply r{message, status, a, b, length};
    write_all(&r, sizeof r);
    if (length > 0) {
        write_all(payload, length);
    }
}

void reply(uint32_t status, uint32_t a = 0, uint32_t b = 0, const void* payload = nullptr,
           uint32_t length = 0) {
    send(MSG_REPLY, status, a, b, payload, length);
}

// The payload of the request at hand, in memory that lives as long as the program.
uint8_t* payload_buffer(uint32_t length) {
    static uint8_t* buffer = nullptr;
    static uint32_t size = 0;
    if (length > size) {
        if (buffer != nullptr) {
            VirtualFree(buffer, 0, MEM_RELEASE);
        }
        size = (length + 0xFFFFu) & ~0xFFFFu;
        buffer = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (buffer == nullptr) {
            lost();
        }
    }
    return buffer;
}

// ---- memory, as the host sees it: any committed page, whatever its protection

bool committed(uint32_t address, uint32_t bytes, bool& writable) {
    writable = true;
    uint64_t at = address;
    const uint64_t end = uint64_t(address) + bytes;
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<void*>(uintptr_t(at)), &info, sizeof info) == 0 ||
            info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) {
            return false;
        }
        const DWORD w =
            PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if ((info.Protect & w) == 0) {
            writable = false;
        }
        at = uintptr_t(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

void host_read(uint32_t address, uint32_t bytes) {
    bool writable = false;
    if (bytes > MAX_PAYLOAD || !committed(address, bytes, writable)) {
        reply(ERROR_NOACCESS);
        return;
    }
    reply(0, address, bytes, reinterpret_cast<const void*>(uintptr_t(address)), bytes);
}

void host_write(uint32_t address, const uint8_t* data, uint32_t bytes) {
    bool writable = false;
    if (!committed(address, bytes, writable)) {
        reply(ERROR_NOACCESS);
        return;
    }
    void* at = reinterpret_cast<void*>(uintptr_t(address));
    DWORD old = 0;
    if (!writable && !VirtualProtect(at, bytes, PAGE_EXECUTE_READWRITE, &old)) {
        reply(GetLastError());
        return;
    }
    memcpy(at, data, bytes);
    if (!writable) {
        // VirtualProtect gives the first page's old protection: each page of the host's
        // areas and of an image section has the same.
        DWORD ignored = 0;
        VirtualProtect(at, bytes, old, &ignored);
        FlushInstructionCache(GetCurrentProcess(), at, bytes);
    }
    reply(0);
}

void host_alloc(uint32_t bytes, uint32_t protection) {
    const DWORD protect = protection == PROT_HOST ? PAGE_READONLY : PAGE_READWRITE;
    const uint32_t page = 0x1000;
    if (protection == PROT_TEXT && (bytes < 2 * page || bytes % page != 0)) {
        reply(ERROR_INVALID_PARAMETER);
        return;
    }
    void* at = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, protect);
    if (at == nullptr) {
        reply(GetLastError());
        return;
    }
    DWORD old = 0;
    if (protection == PROT_TEXT &&
        !VirtualProtect(static_cast<uint8_t*>(at) + bytes - page, page, PAGE_READONLY, &old)) {
        const DWORD error = GetLastError();
        VirtualFree(at, 0, MEM_RELEASE);
        reply(error);
        return;
    }
    reply(0, uint32_t(uintptr_t(at)));
}

// ---- thunks: small pieces of code that load a number and jump to a common entry

uint8_t* g_thunks = nullptr;
uint32_t g_thunks_used = 0;
constexpr uint32_t THUNK_BYTES = 10, THUNK_AREA = 0x10000;

uint32_t make_thunk(uint32_t number, const void* entry) {
    if (g_thunks == nullptr) {
        g_thunks = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, THUNK_AREA, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (g_thunks == nullptr) {
            return 0;
        }
    }
    if (g_thunks_used + THUNK_BYTES > THUNK_AREA) {
        return 0;
    }
    DWORD old = 0;
    VirtualProtect(g_thunks, THUNK_AREA, PAGE_READWRITE, &old);
    uint8_t* t = g_thunks + g_thunks_used;
    t[0] = 0xB8; // mov eax, number
    memcpy(t + 1, &number, 4);
    t[5] = 0xE9; // jmp entry
    const int32_t rel = int32_t(uintptr_t(entry) - uintptr_t(t + 10));
    memcpy(t + 6, &rel, 4);
    g_thunks_used += THUNK_BYTES;
    // The host's code: the module may run it, never write it.
    VirtualProtect(g_thunks, THUNK_AREA, PAGE_EXECUTE_READ, &old);
    FlushInstructionCache(GetCurrentProcess(), g_thunks, THUNK_AREA);
    return uint32_t(uintptr_t(t));
}

} // namespace

// ---- the checked call, on the CPU itself

extern "C" {
// What the call starts with, and how the callee left the machine.
uint32_t g_fn, g_arg_count, g_args[MAX_CALL_ARGS], g_has_sse;
uint16_t g_x87_entry;
// What call_checked puts in EBX, ESI, EDI and EBP before each call.
extern const uint32_t g_canaries[4] = {gaugehost::CANARY_EBX, gaugehost::CANARY_ESI,
                                       gaugehost::CANARY_EDI, gaugehost::CANARY_EBP};
uint32_t g_mxcsr_entry = 0x1F80;
uint32_t g_call_esp, g_esp_before;
volatile uint32_t g_in_module;
uint32_t g_out_eax, g_out_esp, g_out_ebx, g_out_esi, g_out_edi, g_out_ebp, g_out_eflags;
uint16_t g_out_cw;
uint32_t g_out_mxcsr;
uint8_t g_fsave[108];
// How the call ended, when it did not return: set before the jump to the recovery.
volatile uint32_t g_stop;
uint32_t g_stop_eip;
uint32_t g_routine_pop; // what the routine being left removes from the stack

void call_checked();
void call_recover();
void routine_entry();
uint32_t routine_dispatch(uint32_t id, uint32_t esp);
EXCEPTION_DISPOSITION call_exception(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                     void* dispatcher);
}

// call_checked: pushes the arguments, sets the canaries, the x87 control word and MXCSR,
// clears the direction flag and calls; then keeps the registers as the callee left them and
// saves (and so resets) the whole x87 state. An exception frame of its own catches what the
// module does not. call_recover is where a fault, a call out of time or a host stop resumes:
// with ESP at the exception frame, it unwinds what the module left.
asm(R"(
    .intel_syntax noprefix
    .text
    .globl _call_checked
_call_checked:
    push ebp
    push ebx
    push esi
    push edi
    push offset _call_exception
    push dword ptr fs:[0]
    mov fs:[0], esp
    mov [_g_call_esp], esp
    mov ecx, [_g_arg_count]
1:  test ecx, ecx
    jz 2f
    dec ecx
    push dword ptr [_g_args + ecx*4]
    jmp 1b
2:  mov [_g_esp_before], esp
    fninit
    fldcw word ptr [_g_x87_entry]
    cmp dword ptr [_g_has_sse], 0
    je 3f
    ldmxcsr dword ptr [_g_mxcsr_entry]
3:  cld
    mov ebx, [_g_canaries]
    mov esi, [_g_canaries + 4]
    mov edi, [_g_canaries + 8]
    mov ebp, [_g_canaries + 12]
    mov dword ptr [_g_in_module], 1
    call dword ptr [_g_fn]
    mov dword ptr [_g_in_module], 0
    mov [_g_out_eax], eax
    mov [_g_out_esp], esp
    mov [_g_out_ebx], ebx
    mov [_g_out_esi], esi
    mov [_g_out_edi], edi
    mov [_g_out_ebp], ebp
    mov esp, [_g_call_esp]
    pushfd
    pop dword ptr [_g_out_eflags]
    fnstcw word ptr [_g_out_cw]
    fnsave [_g_fsave]
    cmp dword ptr [_g_has_sse], 0
    je 4f
    stmxcsr dword ptr [_g_out_mxcsr]
    jmp 4f
    .globl _call_recover
_call_recover:
    mov dword ptr [_g_in_module], 0
    mov esp, [_g_call_esp]
    fninit
4:  cld
    pop dword ptr fs:[0]
    add esp, 4
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret

    .globl _routine_entry
_routine_entry:
    push ebp
    mov ebp, esp
    push ebx
    push esi
    push edi
    lea ecx, [ebp + 4]
    push ecx
    push eax
    call _routine_dispatch
    add esp, 8
    pop edi
    pop esi
    pop ebx
    pop ebp
    mov ecx, [_g_routine_pop]
    pop edx
    add esp, ecx
    jmp edx
    .att_syntax prefix
)");

namespace {

HANDLE g_main_thread;
volatile DWORD g_call_started, g_call_limit, g_paused_at;
// The time of the running call spent in host routines, in performance-counter ticks.
LONGLONG g_routine_ticks;

LONGLONG ticks() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
volatile LONG g_call_serial;

// Stops the running call at the recovery: from the module's thread (a host stop) or, with
// the thread suspended, from the watchdog.
[[noreturn]] void stop_here(uint32_t stop) {
    g_stop = stop;
    call_recover();
    __builtin_unreachable();
}

// The argument bytes of each routine gaugehost declared, by id.
constexpr uint32_t MAX_ROUTINES = 4096;
uint16_t g_routine_bytes[MAX_ROUTINES];

void handle_request(const Request& q);
uint32_t sound_method(uint32_t code, const uint32_t* stack, uint32_t& pop);
constexpr uint32_t SOUND_ID = 0x80000000u, SOUND_BUFFER = 0x100;

} // namespace

extern "C" uint32_t routine_dispatch(uint32_t id, uint32_t esp) {
    g_in_module = 0;
    if ((id & SOUND_ID) != 0) {
        uint32_t pop = 0;
        const uint32_t result =
            sound_method(id, reinterpret_cast<const uint32_t*>(uintptr_t(esp + 4)), pop);
        g_routine_pop = pop;
        g_in_module = 1;
        return result;
    }
    const DWORD paused = GetTickCount();
    const LONGLONG routine_start = ticks();
    uint32_t stack[ROUTINE_STACK_DWORDS] = {};
    bool writable = false;
    if (committed(esp + 4, sizeof stack, writable)) {
        memcpy(stack, reinterpret_cast<const void*>(uintptr_t(esp + 4)), sizeof stack);
    }
    send(MSG_ROUTINE, 0, id, esp, stack, sizeof stack);
    for (;;) {
        Request q;
        read_all(&q, sizeof q);
        if (q.op == OP_ROUTINE_RETURN) {
            if (q.b != 0) {
                stop_here(STOP_HOST);
            }
            g_routine_pop = id < MAX_ROUTINES ? g_routine_bytes[id] : 0;
            g_call_started = g_call_started + (GetTickCount() - paused);
            g_routine_ticks += ticks() - routine_start;
            g_in_module = 1;
            return q.a;
        }
        handle_request(q);
    }
}

CallDone g_fault;

// A fault the module does not handle itself: the call stops where it happened.
extern "C" EXCEPTION_DISPOSITION call_exception(EXCEPTION_RECORD* record, void*, CONTEXT* context,
                                                void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0) {
        return ExceptionContinueSearch;
    }
    g_fault.exception_code = record->ExceptionCode;
    g_fault.exception_address = uint32_t(uintptr_t(record->ExceptionAddress));
    g_fault.access_kind =
        record->NumberParameters >= 2 ? uint32_t(record->ExceptionInformation[0]) : 0;
    g_fault.access_address =
        record->NumberParameters >= 2 ? uint32_t(record->ExceptionInformation[1]) : 0;
    g_stop = STOP_FAULT;
    context->Eip = uint32_t(uintptr_t(&call_recover));
    context->Esp = g_call_esp;
    return ExceptionContinueExecution;
}

namespace {

// Watches the call in progress: one past its time is stopped where it is, on the module's
// own thread, and resumes at the recovery.
DWORD WINAPI watchdog(void*) {
    for (;;) {
        Sleep(20);
        if (g_in_module == 0 || GetTickCount() - g_call_started <= g_call_limit) {
            continue;
        }
        if (SuspendThread(g_main_thread) == DWORD(-1)) {
            continue;
        }
        CONTEXT c;
        memset(&c, 0, sizeof c);
        c.ContextFlags = CONTEXT_CONTROL;
        if (g_in_module != 0 && GetThreadContext(g_main_thread, &c)) {
            g_stop_eip = c.Eip;
            g_stop = STOP_TIME;
            g_in_module = 0;
            c.Eip = uint32_t(uintptr_t(&call_recover));
            c.Esp = g_call_esp;
            SetThreadContext(g_main_thread, &c);
        }
        ResumeThread(g_main_thread);
    }
}

bool cpu_has_sse() {
    uint32_t a = 1, b = 0, c = 0, d = 0;
    // CPUID exists on every CPU this program meets under Wine; leaf 1's EDX bit 25 is SSE.
    asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return (d & (1u << 25)) != 0;
}

void run_call(const CallRequest& r) {
    g_fn = r.fn;
    g_arg_count = r.arg_count > MAX_CALL_ARGS ? MAX_CALL_ARGS : r.arg_count;
    memcpy(g_args, r.args, sizeof g_args);
    g_x87_entry = uint16_t(r.x87_control);
    g_stop = STOP_RETURNED;
    g_stop_eip = 0;
    memset(&g_fault, 0, sizeof g_fault);
    g_call_limit = r.milliseconds;
    g_call_started = GetTickCount();
    InterlockedIncrement(&g_call_serial);
    g_routine_ticks = 0;
    const LONGLONG start = ticks();
    call_checked();
    const LONGLONG own = ticks() - start - g_routine_ticks;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    CallDone d;
    memset(&d, 0, sizeof d);
    d.stop = g_stop;
    if (d.stop == STOP_RETURNED) {
        d.eax = g_out_eax;
        d.removed_bytes = int32_t(g_out_esp - g_esp_before);
        d.ebx = g_out_ebx;
        d.esi = g_out_esi;
        d.edi = g_out_edi;
        d.ebp = g_out_ebp;
        d.eflags = g_out_eflags;
        d.x87_control = g_out_cw;
        d.x87_status = uint32_t(g_fsave[4]) | uint32_t(g_fsave[5]) << 8;
        d.x87_tags = uint32_t(g_fsave[8]) | uint32_t(g_fsave[9]) << 8;
        memcpy(d.st0, g_fsave + 28, 10);
        d.mxcsr_entry = g_has_sse ? g_mxcsr_entry : 0;
        d.mxcsr = g_has_sse ? g_out_mxcsr : 0;
    } else {
        d.exception_code = g_fault.exception_code;
        d.exception_address = g_fault.exception_address;
        d.access_kind = g_fault.access_kind;
        d.access_address = g_fault.access_address;
        d.stopped_at = g_stop_eip;
    }
    const uint64_t hz = frequency.QuadPart > 0 ? uint64_t(frequency.QuadPart) : 1;
    const uint64_t own_ns =
        own > 0 ? uint64_t(own) / hz * 1000000000u + uint64_t(own) % hz * 1000000000u / hz : 0;
    d.own_ns_low = uint32_t(own_ns);
    d.own_ns_high = uint32_t(own_ns >> 32);
    send(MSG_CALL_DONE, 0, 0, 0, &d, sizeof d);
}

// ---- DirectSound, seen through wrappers that record every call and hand it on to Wine's

using gaugehost::ComMethod;
constexpr const ComMethod* DEVICE_METHODS = gaugehost::DIRECTSOUND_METHODS;
constexpr const ComMethod* BUFFER_METHODS = gaugehost::DIRECTSOUNDBUFFER_METHODS;
constexpr uint32_t DEVICE_METHOD_COUNT =
    sizeof gaugehost::DIRECTSOUND_METHODS / sizeof gaugehost::DIRECTSOUND_METHODS[0];
constexpr uint32_t BUFFER_METHOD_COUNT =
    sizeof gaugehost::DIRECTSOUNDBUFFER_METHODS / sizeof gaugehost::DIRECTSOUNDBUFFER_METHODS[0];

// A wrapper object: its first dword is the method table the module calls through.
struct Wrapper {
    uint32_t* methods;
    void* real;
    bool buffer;
    int id;
};
constexpr uint32_t MAX_WRAPPERS = 64;
Wrapper g_wrappers[MAX_WRAPPERS];
uint32_t g_wrappers_used;
int g_devices, g_buffers;
uint32_t* g_device_table;
uint32_t* g_buffer_table;
bool g_no_sound;
void* g_real_create;

void record(const char* object, const char* method, const uint32_t* args, uint32_t count,
            uint32_t result) {
    SoundRecord s;
    memset(&s, 0, sizeof s);
    lstrcpynA(s.object, object, sizeof s.object);
    lstrcpynA(s.method, method, sizeof s.method);
    s.arg_count = count > MAX_SOUND_ARGS ? MAX_SOUND_ARGS : count;
    memcpy(s.args, args, 4 * s.arg_count);
    s.result = result;
    send(MSG_SOUND, 0, 0, 0, &s, sizeof s);
}

// Calls a stdcall routine with count 32-bit arguments.
uint32_t call_stdcall(const void* fn, const uint32_t* args, uint32_t count) {
    uint32_t result;
    uint32_t i = count;
    asm volatile("mov %%esp, %%esi\n\t"
                 "1: test %[i], %[i]\n\t"
                 "jz 2f\n\t"
                 "dec %[i]\n\t"
                 "push (%[args], %[i], 4)\n\t"
                 "jmp 1b\n\t"
                 "2: call *%[fn]\n\t"
                 "mov %%esi, %%esp"
                 : "=a"(result), [i] "+c"(i)
                 : [args] "d"(args), [fn] "b"(fn)
                 : "esi", "memory");
    return result;
}

Wrapper* wrap(void* real, bool buffer) {
    if (g_wrappers_used == MAX_WRAPPERS) {
        return nullptr;
    }
    Wrapper& w = g_wrappers[g_wrappers_used++];
    w.methods = buffer ? g_buffer_table : g_device_table;
    w.real = real;
    w.buffer = buffer;
    w.id = buffer ? ++g_buffers + g_devices : ++g_devices + g_buffers;
    return &w;
}

uint32_t sound_method(uint32_t code, const uint32_t* stack, uint32_t& pop) {
    const bool buffer = (code & SOUND_BUFFER) != 0;
    const uint32_t index = code & 0xFF;
    const ComMethod& m = buffer ? BUFFER_METHODS[index] : DEVICE_METHODS[index];
    pop = 4u * (1u + m.args);
    auto* w = reinterpret_cast<Wrapper*>(uintptr_t(stack[0]));
    uint32_t args[1 + MAX_SOUND_ARGS];
    args[0] = uint32_t(uintptr_t(w->real));
    memcpy(args + 1, stack + 1, 4u * m.args);
    void* const* table = *static_cast<void* const* const*>(w->real);
    const uint32_t result = call_stdcall(table[index], args, 1u + m.args);
    // A buffer the device made reaches the module as a wrapper of its own.
    if (!buffer && index == 3 && result == 0 && stack[2] != 0) {
        auto** out = reinterpret_cast<void**>(uintptr_t(stack[2]));
        if (Wrapper* b = wrap(*out, true)) {
            *out = b;
        }
    }
    char object[24];
    wsprintfA(object, "%s %d", buffer ? "buffer" : "device", w->id);
    record(object, m.name, stack + 1, m.args, result);
    return result;
}

extern "C" uint32_t __stdcall wrapped_create(void* guid, void** out, void* outer) {
    uint32_t result = 0x88780078u; // DSERR_NODRIVER
    if (!g_no_sound && g_real_create != nullptr) {
        const uint32_t args[3] = {uint32_t(uintptr_t(guid)), uint32_t(uintptr_t(out)),
                                  uint32_t(uintptr_t(outer))};
        result = call_stdcall(g_real_create, args, 3);
        if (result == 0 && out != nullptr) {
            if (Wrapper* w = wrap(*out, false)) {
                *out = w;
            }
        }
    }
    const uint32_t args[3] = {uint32_t(uintptr_t(guid)), uint32_t(uintptr_t(out)),
                              uint32_t(uintptr_t(outer))};
    record("DirectSoundCreate", "DirectSoundCreate", args, 3, result);
    return result;
}

uint32_t* method_table(bool buffer, uint32_t count) {
    auto* table = static_cast<uint32_t*>(
        VirtualAlloc(nullptr, 4 * count, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (table == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        table[i] = make_thunk(SOUND_ID | (buffer ? SOUND_BUFFER : 0) | i,
                              reinterpret_cast<const void*>(&routine_entry));
    }
    DWORD old = 0;
    VirtualProtect(table, 4 * count, PAGE_READONLY, &old);
    return table;
}

// Points the module's import of DirectSoundCreate at the wrapper.
void wrap_sound(HMODULE module) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        return;
    }
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "DSOUND.dll") != 0) {
            continue;
        }
        const uint32_t names_rva =
            d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
        auto* names = reinterpret_cast<const uint32_t*>(base + names_rva);
        auto* slots = reinterpret_cast<uint32_t*>(base + d->FirstThunk);
        for (uint32_t i = 0; names[i] != 0; ++i) {
            const bool by_name = (names[i] & 0x80000000u) == 0;
            const bool create = by_name
                                    ? lstrcmpA(reinterpret_cast<const char*>(base + names[i] + 2),
                                               "DirectSoundCreate") == 0
                                    : (names[i] & 0xFFFF) == 1;
            if (!create) {
                continue;
            }
            if (g_device_table == nullptr) {
                g_device_table = method_table(false, DEVICE_METHOD_COUNT);
                g_buffer_table = method_table(true, BUFFER_METHOD_COUNT);
            }
            g_real_create = reinterpret_cast<void*>(uintptr_t(slots[i]));
            DWORD old = 0;
            VirtualProtect(&slots[i], 4, PAGE_READWRITE, &old);
            slots[i] = uint32_t(uintptr_t(&wrapped_create));
            VirtualProtect(&slots[i], 4, old, &old);
        }
    }
}

HMODULE g_module;

// reserve_at, if not 0: the module's preferred base, kept taken (reserve_bytes) while Windows
// loads it, so that Windows must move it and apply its relocations.
void load(const uint8_t* path, uint32_t length, uint32_t reserve_at, uint32_t reserve_bytes) {
    char name[MAX_PATH];
    if (length == 0 || length >= sizeof name) {
        reply(ERROR_BAD_PATHNAME);
        return;
    }
    memcpy(name, path, length);
    name[length] = 0;
    // No dialog for a module Windows cannot load: the reason comes back as an error code.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    void* taken = reserve_at == 0 ? nullptr
                                  : VirtualAlloc(reinterpret_cast<void*>(uintptr_t(reserve_at)),
                                                 reserve_bytes, MEM_RESERVE, PAGE_NOACCESS);
    g_module = LoadLibraryA(name);
    const DWORD error = GetLastError();
    if (taken != nullptr) {
        VirtualFree(taken, 0, MEM_RELEASE);
    }
    SetLastError(error);
    if (g_module == nullptr) {
        reply(GetLastError());
        return;
    }
    wrap_sound(g_module);
    const auto* base = reinterpret_cast<const uint8_t*>(g_module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    reply(0, uint32_t(uintptr_t(g_module)), nt->OptionalHeader.SizeOfImage);
}

void handle_request(const Request& q) {
    if (q.length > MAX_PAYLOAD) {
        lost();
    }
    uint8_t* payload = payload_buffer(q.length);
    read_all(payload, q.length);
    switch (q.op) {
    case OP_LOAD:
        load(payload, q.length, q.a, q.b);
        break;
    case OP_READ:
        host_read(q.a, q.b);
        break;
    case OP_WRITE:
        host_write(q.a, payload, q.length);
        break;
    case OP_ALLOC:
        host_alloc(q.a, q.b);
        break;
    case OP_ROUTINE:
        if (q.a >= MAX_ROUTINES) {
            reply(ERROR_TOO_MANY_NAMES);
        } else {
            g_routine_bytes[q.a] = uint16_t(q.b);
            const uint32_t at = make_thunk(q.a, reinterpret_cast<const void*>(&routine_entry));
            reply(at == 0 ? ERROR_NOT_ENOUGH_MEMORY : 0, at);
        }
        break;
    case OP_CALL:
        if (q.length != sizeof(CallRequest) || g_in_module != 0) {
            reply(ERROR_INVALID_PARAMETER);
        } else {
            CallRequest r;
            memcpy(&r, payload, sizeof r);
            run_call(r);
        }
        break;
    case OP_SOUND:
        g_no_sound = q.a != 0;
        reply(0);
        break;
    case OP_QUIT:
        if (g_module != nullptr) {
            FreeLibrary(g_module);
        }
        reply(0);
        ExitProcess(0);
    default:
        reply(ERROR_INVALID_FUNCTION);
        break;
    }
}

} // namespace

int main() {
    // The pipe is ours alone: a module that writes to its standard output (through the C
    // library, or the handle) writes to nothing rather than into the conversation.
    const HANDLE self = GetCurrentProcess();
    DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, &g_in, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &g_out, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    const int null = _open("NUL", _O_RDWR);
    _dup2(null, 0);
    _dup2(null, 1);
    const HANDLE nothing =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, nothing);
    SetStdHandle(STD_OUTPUT_HANDLE, nothing);
    g_has_sse = cpu_has_sse() ? 1 : 0;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_main_thread, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    for (;;) {
        Request q;
        read_all(&q, sizeof q);
        handle_request(q);
    }
}
