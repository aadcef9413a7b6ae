/*
 * Runs a module under Wine as a sandboxed child process and drives it through a request/reply
 * protocol over two pipes. start prepares a throwaway prefix from a shared template, forks the
 * sandbox, loads the module and reserves the host-records and shared areas. Memory reads, writes
 * and allocations then each become one request, and a sound message may arrive before any reply;
 * request and call record it and keep waiting. call sends one OP_CALL, answers the host-routine
 * callbacks that arrive during it, and turns the final report into a CallOutcome through outcome.
 * stop_process ends the child and deletes the run folder; the destructor calls it.
 */
#include "host/machine/wine_machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/machine/both_machines.h"
#include "host/machine/fpu.h"
#include "host/machine/stop_text.h"
#include "host/machine/wine_protocol.h"
#include "host/machine/wine_sandbox.h"

#ifndef GAUGEHOST_WINE_PROGRAM
// An empty build-time default leaves the environment variable as the only source, and start
// refuses an empty program path.
#define GAUGEHOST_WINE_PROGRAM ""
#endif
#ifndef GAUGEHOST_WINE_PREFIX
// Likewise, an empty default with no variable set makes start refuse to run.
#define GAUGEHOST_WINE_PREFIX ""
#endif

namespace gaugehost {

namespace fs = std::filesystem;
using namespace wine;

namespace {

// Where the sandbox shows the program and the module.
constexpr const char* PROGRAM_INSIDE = "/gaugehost/gaugehost_wine.exe";
// The module is bound read-only under this folder, which is how start derives its Windows path
// through the Z: drive.
constexpr const char* MODULE_DIR_INSIDE = "/gauge";
// The wait for the OP_LOAD reply only; other requests use the default wait of request.
constexpr int LOAD_WAIT_MS = 60000;
// What a call may take beyond its time on the CPU before the program counts as lost.
constexpr int CALL_GRACE_MS = 20000;

// A variable that is unset and one that is set to the empty string both give the fallback.
std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// Any of the three markers missing means not ready; errors from the non-throwing overloads count
// as absent.
bool prefix_ready(const fs::path& prefix) {
    std::error_code ec;
    return fs::exists(prefix / "system.reg", ec) && fs::exists(prefix / ".update-timestamp", ec) &&
           fs::is_directory(prefix / "drive_c", ec);
}

// The prefix every run starts from, made once (about five seconds) and then only read. It is
// made beside where it goes and moved there whole, under a lock on the folder that holds
// it, so that a run never sees half a prefix; a failure leaves nothing behind.
void make_prefix(const fs::path& prefix) {
    // Errors from the filesystem calls here are collected in ec and ignored; only the lock and the
    // sandbox run decide failure.
    std::error_code ec;
    const fs::path folder = prefix.parent_path().empty() ? fs::path(".") : prefix.parent_path();
    fs::create_directories(folder, ec);
    // The lock is taken on the parent folder because the prefix itself may not exist yet.
    const int lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) {
        throw BadInput("cannot make the wine prefix " + prefix.string() + ": " +
                       std::strerror(errno));
    }
    // Blocks until any other process making the same prefix is done, so the readiness check below
    // sees its result.
    flock(lock, LOCK_EX);
    // Checked again under the lock: a run that waited here finds the prefix already made and
    // leaves it alone.
    if (!prefix_ready(prefix)) {
        const fs::path making = prefix.string() + ".making";
        // A .making folder left by an interrupted attempt is cleared before reuse.
        fs::remove_all(making, ec);
        fs::create_directories(making, ec);
        std::vector<std::string> argv = sandbox_command();
        // The sandbox sees the new folder as /prefix; wineserver -w waits for the server to exit,
        // so the prefix files are written before readiness is checked.
        argv.insert(argv.end(), {"--bind", making.string(), "/prefix", "--setenv", "WINEPREFIX",
                                 "/prefix", "--", "sh", "-c", "wineboot -i && wineserver -w"});
        const int status = run_quietly(argv);
        if (status != 0 || !prefix_ready(making)) {
            fs::remove_all(making, ec);
            close(lock);
            throw BadInput("cannot make the wine prefix " + prefix.string() +
                           " (wineboot in the sandbox exited with " + std::to_string(status) + ")");
        }
        // Anything at the final path that failed the readiness check is removed so the rename can
        // take its place.
        fs::remove_all(prefix, ec);
        fs::rename(making, prefix, ec);
    }
    // Closing the descriptor releases the lock.
    close(lock);
}

// A throwaway prefix for one run: the registry copied, drive C the template's, read-only.
std::string make_run_prefix(const fs::path& prefix) {
    // mkdtemp rewrites the X's in place, so pattern holds the new folder's path afterwards.
    char pattern[] = "/tmp/gaugehost-wine-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw BadInput(std::string("cannot make a folder for the wine machine: ") +
                       std::strerror(errno));
    }
    const fs::path run = pattern;
    std::error_code ec;
    // Copy failures are ignored, so a registry file missing from the template is simply absent
    // here.
    for (const char* f : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
        fs::copy_file(prefix / f, run / f, ec);
    }
    fs::create_directories(run / "dosdevices", ec);
    // drive_c stays empty here; start binds the template's drive_c read-only over it inside the
    // sandbox.
    fs::create_directories(run / "drive_c", ec);
    fs::create_symlink("../drive_c", run / "dosdevices" / "c:", ec);
    // Z: maps to the sandbox root, so Z:\gauge\name reaches the module bound under /gauge.
    fs::create_symlink("/", run / "dosdevices" / "z:", ec);
    return run.string();
}

// Names the loader's error status for the refusal text; any code not listed is shown as its
// number.
std::string windows_error(uint32_t code) {
    switch (code) {
    case 2:
        return "the file was not found (ERROR_FILE_NOT_FOUND)";
    case 126:
        return "a DLL it imports was not found (ERROR_MOD_NOT_FOUND)";
    case 127:
        return "a routine it imports was not found (ERROR_PROC_NOT_FOUND)";
    case 193:
        return "not a valid Windows image (ERROR_BAD_EXE_FORMAT)";
    case 998:
        return "no access to that memory (ERROR_NOACCESS)";
    case 1114:
        return "its entry routine failed process attach (ERROR_DLL_INIT_FAILED)";
    default:
        return "Windows error " + std::to_string(code);
    }
}

// The default "exception" is the marker fault_text checks in order to append the raw code.
const char* exception_name(uint32_t code) {
    switch (code) {
    case 0xC0000005u:
        return "access violation";
    case 0xC0000096u:
        return "privileged instruction";
    case 0xC00000FDu:
        return "stack overflow";
    case 0xC0000094u:
        return "integer divide by zero";
    case 0xC0000095u:
        return "integer overflow";
    case 0x80000003u:
        return "breakpoint";
    case 0x80000004u:
        return "single step";
    case 0xC000008Cu:
        return "array bounds exceeded";
    case 0xC000008Du:
    case 0xC000008Eu:
    case 0xC000008Fu:
    case 0xC0000090u:
    case 0xC0000091u:
    case 0xC0000092u:
    case 0xC0000093u:
        return "x87 floating-point exception";
    case 0x80000002u:
        return "misaligned data";
    default:
        return "exception";
    }
}

} // namespace

// The environment variable overrides the build-time path when it is set and not empty.
std::string wine_program_path() {
    return env_or("GAUGEHOST_WINE_PROGRAM", GAUGEHOST_WINE_PROGRAM);
}

// Same rule as wine_program_path: the variable wins when set and not empty.
std::string wine_prefix_path() {
    return env_or("GAUGEHOST_WINE_PREFIX", GAUGEHOST_WINE_PREFIX);
}

// All setup, and every refusal, happens in start.
WineMachine::WineMachine(const WineSetup& setup) {
    start(setup);
}

WineMachine::~WineMachine() {
    stop_process();
}

// Every protocol failure goes through here; callers rely on it throwing and never returning.
void WineMachine::lost(const std::string& what) const {
    throw ModuleBroke("contract: the wine machine stopped answering " + what);
}

void WineMachine::start(const WineSetup& setup) {
    // The platform check comes first, so an unsupported host is refused before any folder is made.
    if (const std::optional<std::string> why = wine_machine_unavailable()) {
        throw BadInput(wine_machine_refusal(*why));
    }
    const std::string program = wine_program_path();
    std::error_code ec;
    if (program.empty() || !fs::is_regular_file(program, ec)) {
        throw BadInput("--machine wine needs its Windows program " + program +
                       " (built by the win32 preset: ./run or ./test)");
    }
    const fs::path prefix = wine_prefix_path();
    if (prefix.empty()) {
        throw BadInput("--machine wine needs a place for its prefix (GAUGEHOST_WINE_PREFIX)");
    }
    // The template is made only on first use; after that every run only reads it.
    if (!prefix_ready(prefix)) {
        make_prefix(prefix);
    }
    run_dir_ = make_run_prefix(prefix);
    const fs::path module = fs::absolute(setup.module_path, ec);
    // For example, a module at /work/gauge.dll gives inside /gauge/gauge.dll and windows_path_
    // Z:\gauge\gauge.dll.
    const std::string inside = std::string(MODULE_DIR_INSIDE) + "/" + module.filename().string();
    windows_path_ = "Z:" + inside;
    for (char& c : windows_path_) {
        if (c == '/') {
            c = '\\';
        }
    }

    // The per-run prefix is writable at /prefix, and the template's drive_c, the program and the
    // module are bound read-only into it.
    std::vector<std::string> argv = sandbox_command();
    argv.insert(
        argv.end(),
        {"--bind",          run_dir_,    "/prefix",  "--ro-bind",    (prefix / "drive_c").string(),
         "/prefix/drive_c", "--ro-bind", program,    PROGRAM_INSIDE, "--ro-bind",
         module.string(),   inside,      "--setenv", "WINEPREFIX",   "/prefix",
         "--chdir",         "/tmp",      "--",       "wine",         PROGRAM_INSIDE});
    // in carries requests to the child's stdin and out carries replies from its stdout; O_CLOEXEC
    // keeps these ends from leaking through exec, while the dup2 copies onto 0 and 1 do not carry
    // the flag.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const std::string log = run_dir_ + "/wine.log";
    child_ = fork();
    if (child_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (child_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Wine's stderr goes to wine.log in the run folder; if the open fails, stderr stays
        // inherited.
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) {
            dup2(err, 2);
        }
        // Its own process group lets stop_process kill the whole group with kill(-child_).
        setpgid(0, 0);
        exec_or_die(argv);
    }
    // The parent closes the child's ends so that the child exiting gives end of file or a write
    // error rather than a hang.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    // Process-wide: a write to an ended child then fails with an error that send turns into lost,
    // instead of killing the host.
    signal(SIGPIPE, SIG_IGN);

    request(OP_SOUND, setup.sound_device ? 0 : 1, 0);
    // Windows moves a module only when its preferred place is taken: taking it exercises the
    // relocations, as the emulator's default does.
    const std::string path = windows_path_;
    const Message loaded =
        request(OP_LOAD, setup.relocate ? setup.image_base : 0, setup.size_of_image, path.data(),
                uint32_t(path.size()), LOAD_WAIT_MS);
    // Status 0 is success. 1114 blames the module's own entry routine (ModuleBroke); any other
    // status is a refusal of the input.
    if (loaded.status != 0) {
        const std::string why = windows_error(loaded.status);
        if (loaded.status == 1114) {
            throw ModuleBroke("contract: '" + module.filename().string() +
                              "' entry point failed process attach (under Windows' loader)");
        }
        throw BadInput("Windows' loader refused " + module.filename().string() + ": " + why);
    }
    // On success the reply's a is where the module was placed and b is its size.
    base_ = loaded.a;
    size_ = loaded.b;
    // Both areas are reserved once per machine; alloc_host and alloc_shared then bump-allocate
    // inside them from these starting addresses.
    const Message host = request(OP_ALLOC, HOST_RECORDS_BYTES, PROT_HOST);
    const Message shared = request(OP_ALLOC, SHARED_BYTES, PROT_SHARED);
    if (host.status != 0 || shared.status != 0) {
        throw std::runtime_error("the wine machine has no memory for the host's records");
    }
    host_begin_ = host_next_ = host.a;
    shared_begin_ = shared_next_ = shared.a;
}

// Safe to call more than once: each resource is released only while its marker is still set, and
// run_dir_ is cleared afterwards.
void WineMachine::stop_process() {
    if (child_ > 0) {
        try {
            // OP_QUIT is not sent during a call, since the child would not answer it in turn;
            // failures are swallowed because this runs from the destructor.
            if (!in_call_) {
                request(OP_QUIT, 0, 0, nullptr, 0, 10000);
            }
        } catch (const std::exception&) {
        }
        // Closing the request pipe gives the child end of file even when OP_QUIT was not sent or
        // was not answered.
        if (to_child_ >= 0) {
            close(to_child_);
        }
        // bwrap ends everything in its sandbox when it ends.
        int status = 0;
        // Polls for about two seconds (100 × 20 ms) before resorting to force.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (child_ > 0) {
            // Kills the group first and then the child itself, then reaps it with a blocking wait.
            kill(-child_, SIGKILL);
            kill(child_, SIGKILL);
            waitpid(child_, &status, 0);
        }
        child_ = -1;
    }
    if (from_child_ >= 0) {
        close(from_child_);
        from_child_ = -1;
    }
    // This removes the per-run prefix and wine.log with it.
    if (!run_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(run_dir_, ec);
        run_dir_.clear();
    }
}

// Builds the Request header and payload as one buffer and writes until all of it is sent, since a
// pipe write may take only part.
void WineMachine::send(uint32_t op, uint32_t a, uint32_t b, const void* payload,
                       uint32_t length) const {
    const Request q{op, a, b, 0, length};
    std::vector<uint8_t> bytes(sizeof q + length);
    std::memcpy(bytes.data(), &q, sizeof q);
    if (length > 0) {
        std::memcpy(bytes.data() + sizeof q, payload, length);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte or failed write, other than an interrupted one, means the child has gone.
        if (n <= 0) {
            lost("(it has ended)");
        }
        done += size_t(n);
    }
}

// A reply is a fixed Reply header followed by r.length payload bytes.
WineMachine::Message WineMachine::receive(int wait_ms) const {
    const auto read_exactly = [&](void* to, size_t bytes) {
        auto* p = static_cast<uint8_t*>(to);
        // Each read_exactly call has its own deadline, so the header and the payload may each take
        // up to wait_ms.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (bytes > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd fd{from_child_, POLLIN, 0};
            // A deadline already passed is clamped to 0, so poll returns at once and the timeout
            // branch fires.
            const int ready = poll(&fd, 1, int(std::max<int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                // For example, a wait of 60000 ms is reported as within 60 s.
                lost("within " + std::to_string(wait_ms / 1000) + " s");
            }
            const ssize_t n = ::read(from_child_, p, bytes);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                lost("(it has ended)");
            }
            p += n;
            bytes -= size_t(n);
        }
    };
    Reply r{};
    read_exactly(&r, sizeof r);
    // The length is bounded before the payload vector is sized from it.
    if (r.length > MAX_PAYLOAD) {
        lost("(it sent a message of " + std::to_string(r.length) + " bytes)");
    }
    Message m{r.message, r.status, r.a, r.b, std::vector<uint8_t>(r.length)};
    read_exactly(m.payload.data(), r.length);
    return m;
}

// Returns true for every sound message, even one whose payload has the wrong size; that one is
// consumed without being recorded.
bool WineMachine::keep_sound(const Message& m) const {
    if (m.kind != MSG_SOUND) {
        return false;
    }
    SoundRecord s;
    if (m.payload.size() == sizeof s) {
        std::memcpy(&s, m.payload.data(), sizeof s);
        // strnlen bounds the names at their field sizes, so a name that fills its field without a
        // NUL is still cut off at the field's end.
        SoundCall c{std::string(s.object, strnlen(s.object, sizeof s.object)),
                    std::string(s.method, strnlen(s.method, sizeof s.method)),
                    {},
                    s.result};
        // The argument count from the child is clipped to MAX_SOUND_ARGS before copying.
        c.args.assign(s.args, s.args + std::min(s.arg_count, MAX_SOUND_ARGS));
        sound_calls_.add(c.method, std::move(c));
    }
    return true;
}

// Sound messages may come before the reply and are recorded; any other kind of message means the
// protocol is out of step.
WineMachine::Message WineMachine::request(uint32_t op, uint32_t a, uint32_t b, const void* payload,
                                          uint32_t length, int wait_ms) const {
    send(op, a, b, payload, length);
    for (;;) {
        Message m = receive(wait_ms);
        if (keep_sound(m)) {
            continue;
        }
        if (m.kind != MSG_REPLY) {
            lost("(an answer out of turn)");
        }
        return m;
    }
}

// A zero-size read sends no request; a read larger than one message can carry is refused as
// unmapped memory.
void WineMachine::read(uint32_t address, void* out, uint32_t size) const {
    if (size == 0) {
        return;
    }
    if (size > MAX_PAYLOAD) {
        throw UnmappedGuestMemory("read of " + std::to_string(size) + " bytes at " +
                                      hex32(address) + ", more than the wine machine moves at once",
                                  address);
    }
    const Message m = request(OP_READ, address, size);
    // A successful reply must also carry exactly size bytes.
    if (m.status != 0 || m.payload.size() != size) {
        throw UnmappedGuestMemory(
            std::string(access_text(Access::Read, false)) + " at " + hex32(address), address);
    }
    std::memcpy(out, m.payload.data(), size);
}

// While a host routine runs, routine_stack_ holds the words from esp+4 upward. For example, with
// routine_esp_ 0x1000 and three words, 0x1004, 0x1008 and 0x100C come from it, while 0x1010 and
// unaligned addresses go to the child.
uint32_t WineMachine::read32(uint32_t address) const {
    // A routine's own arguments came with its call.
    if (!routine_stack_.empty() && address >= routine_esp_ + 4 &&
        (address - routine_esp_) % 4 == 0 &&
        (address - routine_esp_ - 4) / 4 < routine_stack_.size()) {
        return routine_stack_[(address - routine_esp_ - 4) / 4];
    }
    return Machine::read32(address);
}

// Same limits as read: zero bytes send nothing, and more than MAX_PAYLOAD is refused.
void WineMachine::write(uint32_t address, const void* data, uint32_t size) {
    if (size == 0) {
        return;
    }
    if (size > MAX_PAYLOAD) {
        throw UnmappedGuestMemory("write of " + std::to_string(size) + " bytes at " +
                                      hex32(address) + ", more than the wine machine moves at once",
                                  address);
    }
    const Message m = request(OP_WRITE, address, 0, data, size);
    if (m.status != 0) {
        throw UnmappedGuestMemory(
            std::string(access_text(Access::Write, false)) + " at " + hex32(address), address);
    }
}

// Returns the bytes before the first NUL, or max bytes, or what was read before the first
// unreadable page. 64-bit positions keep the end from wrapping past 4 GiB.
std::string WineMachine::read_cstring(uint32_t address, uint32_t max) const {
    std::string text;
    uint64_t at = address;
    const uint64_t end = uint64_t(address) + max;
    // As much as one request may hold, and page by page once that is refused.
    uint64_t chunk = std::min<uint64_t>(max, MAX_PAYLOAD);
    while (at < end) {
        chunk = std::min(chunk, end - at);
        const Message m = request(OP_READ, uint32_t(at), uint32_t(chunk));
        if (m.status != 0 || m.payload.size() != chunk) {
            // For example, a refused read at 0x2F80 retries with a chunk of 0x80, the bytes up to
            // the page boundary; a refused read already within one page ends the string.
            const uint64_t to_page = 0x1000 - (at & 0xFFF);
            if (chunk <= to_page) {
                break;
            }
            chunk = to_page;
            continue;
        }
        const auto* p = reinterpret_cast<const char*>(m.payload.data());
        if (const void* nul = std::memchr(p, 0, chunk)) {
            text.append(p, static_cast<const char*>(nul));
            return text;
        }
        text.append(p, chunk);
        at += chunk;
        // After the first success, reads go one page at a time.
        chunk = 0x1000;
    }
    return text;
}

// A zero-size range counts as mapped without asking the child.
bool WineMachine::mapped(uint32_t address, uint32_t size) const {
    if (size == 0) {
        return true;
    }
    // One byte at each end and each page between tells.
    for (uint64_t at = address; at < uint64_t(address) + size; at = (at | 0xFFF) + 1) {
        if (request(OP_READ, uint32_t(at), 1).status != 0) {
            return false;
        }
    }
    return request(OP_READ, uint32_t(uint64_t(address) + size - 1), 1).status == 0;
}

// take bump-allocates from host_next_ within the reserved area; the start and label are recorded
// in allocation order for host_area.
uint32_t WineMachine::alloc_host(uint32_t size, uint32_t align, const std::string& what) {
    const uint32_t at = take(host_next_, host_begin_, host_begin_ + HOST_RECORDS_BYTES, size, align,
                             "elements and resources");
    host_areas_.emplace_back(at, what);
    return at;
}

uint32_t WineMachine::alloc_shared(uint32_t size, uint32_t align) {
    return take(shared_next_, shared_begin_, shared_begin_ + SHARED_BYTES, size, align,
                "sound buffers and run-time data");
}

// text_used_ counts only against the TEXT_AREA_BYTES budget; each text gets its own allocation
// from the child.
uint32_t WineMachine::alloc_text(uint32_t size) {
    const uint32_t bytes = text_pages(size) * PAGE;
    take(text_used_, 0, TEXT_AREA_BYTES, bytes, PAGE, "texts");
    const Message m = request(OP_ALLOC, bytes, PROT_TEXT);
    if (m.status != 0) {
        throw std::runtime_error("the wine machine could not allocate a text buffer");
    }
    // Places the text so its last byte ends exactly PAGE bytes before the end of the allocation,
    // so the final page directly follows it.
    const uint32_t at = m.a + (bytes - PAGE) - size;
    add_text(at, size);
    return at;
}

// Returns the label of the last recorded area starting at or below the address; addresses outside
// the allocated part of the host area give none.
std::optional<std::string> WineMachine::host_area(uint32_t address) const {
    if (address < host_begin_ || address >= host_next_) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const auto& [at, what] : host_areas_) {
        if (at <= address) {
            found = what;
        }
    }
    return found;
}

// The id is the routine's index in routines_, which the child echoes back in MSG_ROUTINE. A
// stdcall stub pops arg_bytes on return, while other conventions pop nothing.
uint32_t WineMachine::add_routine(HostRoutine routine) {
    const uint32_t id = uint32_t(routines_.size());
    const uint32_t pops = routine.conv == CallConv::Stdcall ? routine.arg_bytes : 0;
    const Message m = request(OP_ROUTINE, id, pops);
    if (m.status != 0) {
        throw std::runtime_error("the wine machine has no room for another host routine");
    }
    routines_.push_back(std::move(routine));
    // routine_addresses_ stays parallel to routines_, one stub address per routine.
    routine_addresses_.push_back(m.a);
    return m.a;
}

// The first stop message within a call wins; call clears it before each call.
void WineMachine::request_stop(const std::string& message) {
    if (!stop_message_) {
        stop_message_ = message;
    }
}

std::string WineMachine::fault_text(uint32_t code, uint32_t address, uint32_t kind,
                                    uint32_t target) const {
    const std::string by = " by the instruction at " + hex32(address);
    // This code is reported as an invalid instruction, with the instruction described.
    if (code == 0xC000001Du) {
        // Worded as the emulator words it, with the instruction.
        bool privileged = false;
        return invalid_instruction_text(address, describe_instruction(address, privileged));
    }
    if (code != 0xC0000005u) {
        const std::string name = exception_name(code);
        // An unnamed code gets its hex value after the word.
        return name + (name == "exception" ? " " + hex32(code) : "") + " at " + hex32(address);
    }
    // Worded as the emulator words it: what the access was, and where.
    if (kind == 1) {
        if (const auto overrun = text_overrun(target, 1)) {
            return overrun_text(*overrun, target) + by;
        }
        if (const auto area = host_area(target)) {
            return host_area_write_text(*area, target) + by;
        }
    }
    const bool there = mapped(target, 1);
    const char* what = access_text(kind == 1   ? Access::Write
                                   : kind == 8 ? Access::Execute
                                               : Access::Read,
                                   there);
    return std::string(what) + " at " + hex32(target) + by;
}

// The payload must be exactly one CallDone. The child's CPU time is added from its high and low
// halves even when the call stopped early.
CallOutcome WineMachine::outcome(const std::vector<uint8_t>& bytes) {
    CallDone d{};
    if (bytes.size() != sizeof d) {
        lost("(a call ended with a malformed report)");
    }
    std::memcpy(&d, bytes.data(), sizeof d);
    CallOutcome out;
    out.eax = d.eax;
    own_nanoseconds_ += uint64_t(d.own_ns_high) << 32 | d.own_ns_low;
    switch (d.stop) {
    // Time, fault and host stops return before the register and FPU checks below.
    case STOP_TIME:
        out.stop = StopKind::Budget;
        out.message = still_running_text(
            std::to_string(WINE_CALL_MILLISECONDS) + " ms on the real CPU", d.stopped_at);
        return out;
    case STOP_FAULT: {
        // An instruction only the kernel may execute is named as the emulator names it,
        // however Windows reported its fault.
        bool privileged = false;
        const std::string instruction = describe_instruction(d.exception_address, privileged);
        if (privileged) {
            out.stop = StopKind::Refused;
            out.message = privileged_text(instruction, d.exception_address);
            return out;
        }
        // Writes into a host area or past a text are refused as the emulator refuses them; every
        // other fault is a fault of the module.
        out.stop = d.exception_code == 0xC0000005u && d.access_kind == 1 &&
                           (host_area(d.access_address) || text_overrun(d.access_address, 1))
                       ? StopKind::Refused
                       : StopKind::Fault;
        out.message =
            fault_text(d.exception_code, d.exception_address, d.access_kind, d.access_address);
        return out;
    }
    case STOP_HOST:
        out.stop = StopKind::HostStop;
        out.message = stop_message_.value_or("stopped by the host");
        return out;
    default:
        break;
    }
    out.removed_bytes = d.removed_bytes;
    // Bit 0x400 of EFLAGS is the direction flag.
    out.direction_set = (d.eflags & 0x400) != 0;
    // Each saved register comes back XORed with its canary, so a nonzero result means the module
    // changed it.
    const std::pair<uint32_t, const char*> saved[] = {{d.ebx ^ CANARY_EBX, "EBX"},
                                                      {d.esi ^ CANARY_ESI, "ESI"},
                                                      {d.edi ^ CANARY_EDI, "EDI"},
                                                      {d.ebp ^ CANARY_EBP, "EBP"}};
    for (const auto& [changed, name] : saved) {
        if (changed != 0) {
            out.clobbered.push_back(name);
        }
    }
    // The entry control word is the one this host sent, while the child reports the MXCSR it saw
    // at entry.
    out.x87_control_entry = x87_control_;
    out.x87_control = uint16_t(d.x87_control);
    out.mxcsr_entry = d.mxcsr_entry;
    out.mxcsr = d.mxcsr;
    out.fpu_depth = x87_depth(uint16_t(d.x87_status), uint16_t(d.x87_tags));
    // ST0 is converted only when the stack holds at least one value.
    if (out.fpu_depth >= 1) {
        out.st0 = extended_to_double(d.st0);
    }
    return out;
}

// The third argument is ignored; the time limit is WINE_CALL_MILLISECONDS on the real CPU.
CallOutcome WineMachine::call(uint32_t fn, const std::vector<uint32_t>& args, uint64_t) {
    if (args.size() > MAX_CALL_ARGS) {
        throw std::runtime_error("a call with more arguments than the wine machine passes");
    }
    CallRequest r{};
    r.fn = fn;
    r.arg_count = uint32_t(args.size());
    std::copy(args.begin(), args.end(), r.args);
    r.x87_control = x87_control_;
    r.milliseconds = WINE_CALL_MILLISECONDS;
    stop_message_.reset();
    // in_call_ stops stop_process from sending OP_QUIT while the child is inside a call.
    in_call_ = true;
    send(OP_CALL, 0, 0, &r, sizeof r);
    // A limit of the host's own met in a routine ends the call as on the emulator.
    std::optional<std::string> host_limit;
    for (;;) {
        // Each message may take the whole call limit plus the grace period before the child counts
        // as lost.
        Message m = receive(int(WINE_CALL_MILLISECONDS) + CALL_GRACE_MS);
        if (keep_sound(m)) {
            continue;
        }
        // In MSG_ROUTINE, a is the routine id, b the stack pointer, and the payload holds the
        // argument words that read32 serves from routine_stack_.
        if (m.kind == MSG_ROUTINE) {
            uint32_t eax = 0;
            if (m.a < routines_.size()) {
                routine_esp_ = m.b;
                routine_stack_.resize(m.payload.size() / 4);
                std::memcpy(routine_stack_.data(), m.payload.data(), routine_stack_.size() * 4);
                RoutineCall c(*this, m.b);
                const RoutineEnd end = run_host_routine(routines_[m.a], c);
                eax = end.eax;
                if (end.how == RoutineEnd::How::HostLimit && !host_limit) {
                    host_limit = end.message;
                }
                if (end.how != RoutineEnd::How::Returned) {
                    request_stop(end.message);
                }
                // Clearing the stack makes read32 go back to the child once the routine is done.
                routine_stack_.clear();
            } else {
                request_stop("the module called an unknown host routine");
            }
            // b is 1 when a stop is pending, so the child ends the call rather than resuming the
            // module.
            send(OP_ROUTINE_RETURN, eax, stop_message_ ? 1 : 0, nullptr, 0);
            continue;
        }
        if (m.kind != MSG_CALL_DONE) {
            lost("(an answer out of turn during a call)");
        }
        in_call_ = false;
        CallOutcome out = outcome(m.payload);
        // A host limit met in a routine overrides whatever stop the child reported.
        if (host_limit) {
            out.stop = StopKind::HostLimit;
            out.message = *host_limit;
        }
        return out;
    }
}

} // namespace gaugehost
