// The pipe between gaugehost and its Windows program under Wine, which hosts the module on the
// real CPU. Both sides build this header: gaugehost on Linux, the program with MinGW for the
// Pentium. Every message is a fixed header of 32-bit little-endian fields and then `length`
// bytes of payload.
//
// gaugehost sends requests; the program answers each with a Reply. While a Call runs, the
// program may send a Routine message instead (the module called a host routine): gaugehost
// may then send more requests (reads and writes of memory), and ends the routine with a
// RoutineReturn. A Call ends with a CallDone. A Sound message (a DirectSound call the module
// made) may come at any time during a call and needs no answer.
#pragma once

#include <stdint.h>

#include "host/machine/both_machines.h"

namespace gaugehost::wine {

enum Op : uint32_t {
    OP_LOAD = 1,           // payload: the module's Windows path; reply a = base, b = image size
    OP_READ = 2,           // a = address, b = bytes; reply payload: the bytes
    OP_WRITE = 3,          // a = address, payload: the bytes (the host ignores protections)
    OP_ALLOC = 4,          // a = bytes, b = PROT_*; reply a = address
    OP_ROUTINE = 5,        // a = id, b = argument bytes it removes; reply a = its address
    OP_CALL = 6,           // payload: CallRequest; ends with a CallDone
    OP_ROUTINE_RETURN = 7, // a = EAX, b = 1 to stop the call here
    OP_SOUND = 8,          // a = 1: DirectSoundCreate answers DSERR_NODRIVER without asking Wine
    OP_ENTRY = 9,          // a = reason: the entry routine as Windows calls it for a thread
    OP_QUIT = 10,          // unloads the module (Windows runs its process detach) and exits
};

// What the program sends.
enum Message : uint32_t {
    MSG_REPLY = 1,     // status: 0 done, else a Windows error code; a, b as the request says
    MSG_ROUTINE = 2,   // a = routine id, b = ESP at its entry; payload: 8 dwords from ESP + 4
    MSG_CALL_DONE = 3, // payload: CallDone
    MSG_SOUND = 4,     // payload: SoundRecord
};

enum Protection : uint32_t {
    PROT_HOST = 1,   // the host's own records: read-only to the module
    PROT_SHARED = 2, // buffers the module fills
    PROT_TEXT = 3,   // a text buffer the module fills, its last page read-only: its guard
};

struct Request {
    uint32_t op, a, b, c, length;
};
static_assert(sizeof(Request) == 20);

struct Reply {
    uint32_t message, status, a, b, length;
};
static_assert(sizeof(Reply) == 20);

constexpr uint32_t MAX_CALL_ARGS = 8;
constexpr uint32_t ROUTINE_STACK_DWORDS = 8;
// The largest payload either side accepts: a read or write of a whole module image.
constexpr uint32_t MAX_PAYLOAD = 16u << 20;

struct CallRequest {
    uint32_t fn;
    uint32_t arg_count;
    uint32_t args[MAX_CALL_ARGS];
    uint32_t x87_control;  // what the call starts with
    uint32_t milliseconds; // how long it may run on the CPU before it is stopped
};
static_assert(sizeof(CallRequest) == 48);

enum CallStop : uint32_t {
    STOP_RETURNED = 0,
    STOP_TIME = 1,  // still running when its time ran out
    STOP_FAULT = 2, // an exception Windows dispatched
    STOP_HOST = 3,  // a host routine stopped it
};

// How the callee left the real CPU.
struct CallDone {
    uint32_t stop;
    uint32_t eax;
    int32_t removed_bytes;
    uint32_t ebx, esi, edi, ebp; // as the callee left them; each entered as its canary
    uint32_t eflags;
    uint32_t x87_control, x87_status, x87_tags; // x87_tags: the full tag word
    uint32_t mxcsr_entry, mxcsr;                // both 0 on a CPU without SSE
    uint8_t st0[10];                            // ST0's 80 bits, when the stack holds one
    uint16_t padding;
    uint32_t exception_code, exception_address; // a fault
    uint32_t access_kind, access_address;       // an access violation: 0 read, 1 write, 8 run
    uint32_t stopped_at;                        // where a call out of time was stopped
    // The call's own time on the CPU, without the host routines it called: nanoseconds.
    uint32_t own_ns_low, own_ns_high;
};
static_assert(sizeof(CallDone) == 92);

constexpr uint32_t MAX_SOUND_ARGS = 8;
struct SoundRecord {
    char object[24]; // "DirectSoundCreate", "device 1", "buffer 2"
    char method[24];
    uint32_t arg_count;
    uint32_t args[MAX_SOUND_ARGS];
    uint32_t result;
};
static_assert(sizeof(SoundRecord) == 88);

} // namespace gaugehost::wine
