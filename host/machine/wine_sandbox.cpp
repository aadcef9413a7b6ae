/*
 * Decides whether the wine machine can run here, and builds the bubblewrap command it runs under.
 * wine_machine_unavailable caches, per PATH, the answer of find_out. find_out looks for wine and
 * bwrap on PATH, and probes the kernel by executing a tiny in-memory 32-bit ELF program. Only when
 * those checks pass does it run `wine --version` and then the sandbox around `true`; whatever is
 * missing is joined into one sentence. run_and_read and run_quietly fork and go through
 * exec_or_die: the first keeps bounded output under a deadline, the second discards all output and
 * waits without limit.
 */
#include "host/machine/wine_sandbox.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "host/base/printable.h"

namespace gaugehost {

namespace fs = std::filesystem;

namespace {

// How long Wine may take to say its version, or the sandbox to start, before it counts as
// not starting.
constexpr int WAIT_MS = 30000;
// What of its output is kept for the message.
constexpr size_t WINE_OUTPUT_KEPT = 4096;

std::string search_path() {
    const char* path = std::getenv("PATH");
    // When PATH is unset or empty, the fallback "/usr/bin:/bin" is also the key of the cache in
    // wine_machine_unavailable.
    return path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
}

bool on_path(const std::string& path, const char* program) {
    size_t from = 0;
    // `<=` lets a trailing colon yield an empty entry, tried as "/program". For example, "a::b"
    // tries "a/wine", "/wine" and "b/wine", and "a:" tries "a/wine" and "/wine".
    while (from <= path.size()) {
        const size_t to = std::min(path.find(':', from), path.size());
        if (access((path.substr(from, to - from) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        from = to + 1;
    }
    return false;
}

// The smallest 32-bit Linux program: an ELF header, one segment, and exit(0) by int 0x80.
// A kernel that runs 32-bit programs runs it; one that does not refuses it at exec.
struct I386Program {
    Elf32_Ehdr header;
    Elf32_Phdr segment;
    uint8_t code[9];
};
// Offsets 52 and 84 are the sizes of the ELF32 file header and program header, so the parts lie
// back to back with no padding. e_phoff and e_entry below rely on that.
static_assert(offsetof(I386Program, segment) == 52 && offsetof(I386Program, code) == 84);

// Built at compile time. The single PT_LOAD segment maps the struct from file offset 0 (left zero
// by `p{}`) at LOAD_AT, so the entry point is LOAD_AT + 84 = 0x08048054.
constexpr I386Program i386_exit_0() {
    constexpr uint32_t LOAD_AT = 0x08048000;
    I386Program p{};
    const uint8_t ident[] = {ELFMAG0,    ELFMAG1,     ELFMAG2,   ELFMAG3,
                             ELFCLASS32, ELFDATA2LSB, EV_CURRENT};
    for (size_t i = 0; i < sizeof ident; ++i) {
        // The rest of e_ident stays zero from the value initialization.
        p.header.e_ident[i] = ident[i];
    }
    p.header.e_type = ET_EXEC;
    p.header.e_machine = EM_386;
    p.header.e_version = EV_CURRENT;
    p.header.e_entry = LOAD_AT + offsetof(I386Program, code);
    p.header.e_phoff = offsetof(I386Program, segment);
    p.header.e_ehsize = sizeof(Elf32_Ehdr);
    p.header.e_phentsize = sizeof(Elf32_Phdr);
    p.header.e_phnum = 1;
    p.segment.p_type = PT_LOAD;
    p.segment.p_vaddr = p.segment.p_paddr = LOAD_AT;
    p.segment.p_filesz = p.segment.p_memsz = sizeof(I386Program);
    p.segment.p_flags = PF_R | PF_X;
    p.segment.p_align = 0x1000;
    const uint8_t code[] = {0x31, 0xDB,          // xor ebx, ebx: status 0
                            0xB8, 1,    0, 0, 0, // mov eax, 1: exit
                            0xCD, 0x80};         // int 0x80
    for (size_t i = 0; i < sizeof code; ++i) {
        p.code[i] = code[i];
    }
    return p;
}

// Why this kernel runs no 32-bit programs, or nothing when it runs them (or when it cannot
// be told: Wine's own start then says what is wrong).
std::optional<std::string> kernel_refuses_32_bit() {
    const int code = memfd_create("gaugehost-ia32-probe", MFD_CLOEXEC);
    // If the probe cannot even be set up, the answer is nothing, and Wine's own start reports the
    // problem instead.
    if (code < 0) {
        return std::nullopt;
    }
    static constexpr I386Program program = i386_exit_0();
    const bool written = write(code, &program, sizeof program) == ssize_t(sizeof program);
    int errors[2];
    // The error pipe is close-on-exec: a successful exec closes it in the child, so the parent
    // reads end-of-file, while a failed exec writes its errno first.
    if (!written || pipe2(errors, O_CLOEXEC) != 0) {
        close(code);
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const char* argv[] = {"gaugehost-ia32-probe", nullptr};
        const char* envp[] = {nullptr};
        fexecve(code, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        const int why = errno;
        (void)!write(errors[1], &why, sizeof why);
        _exit(127);
    }
    close(code);
    close(errors[1]);
    if (pid < 0) {
        close(errors[0]);
        return std::nullopt;
    }
    int why = 0;
    ssize_t got = 0;
    do {
        got = read(errors[0], &why, sizeof why);
    } while (got < 0 && errno == EINTR);
    close(errors[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A whole errno read back means fexecve itself failed, for example because the kernel rejects
    // the ELF format.
    if (got == ssize_t(sizeof why)) {
        return std::string(std::strerror(why));
    }
    if (WIFSIGNALED(status)) {
        return "a 32-bit program was killed by signal " + std::to_string(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "a 32-bit program exited with " + std::to_string(WEXITSTATUS(status));
    }
    return std::nullopt;
}

// Runs argv with its standard output and error read together, at most `kept` bytes of them
// kept, for at most `wait_ms`; its exit status (-1: it did not end in time or was killed)
// and what it said.
std::pair<int, std::string> run_and_read(const std::vector<std::string>& argv, int wait_ms) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return {-1, std::strerror(errno)};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Stdin comes from /dev/null, so the child never waits on the terminal. setpgid makes the
        // child a group leader, so kill(-pid) below also reaches whatever Wine starts.
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        setpgid(0, 0);
        exec_or_die(argv);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return {-1, std::strerror(errno)};
    }
    std::string said;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd fd{out[0], POLLIN, 0};
        // The time left is recomputed on every pass, so all reads together stay within wait_ms. A
        // deadline already passed clamps to 0, and poll then returns at once.
        const int ready = poll(&fd, 1, int(std::max<int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 is the deadline. Any poll error other than EINTR is handled the same way:
        // it counts as timed out and the child is killed.
        if (ready <= 0) {
            timed_out = true;
            break;
        }
        char chunk[512];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file: every holder of the write end has closed it.
        if (n <= 0) {
            break;
        }
        said.append(chunk, size_t(n));
        // Output past the limit is still read and then dropped, so the child never blocks on a
        // full pipe.
        said.resize(std::min(said.size(), WINE_OUTPUT_KEPT));
    }
    close(out[0]);
    if (timed_out) {
        // Kills both the group and the process itself.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 covers both a timeout and death by a signal.
    return {timed_out || !WIFEXITED(status) ? -1 : WEXITSTATUS(status), said};
}

// The last line of what a program said that says anything: where Wine and the shell put
// why they failed.
std::string last_line(const std::string& said) {
    // Only spaces and '\n' count as empty. For example, "a\nerr: x\n\n" gives "err: x", and blank
    // output gives "".
    const size_t last = said.find_last_not_of(" \n");
    if (last == std::string::npos) {
        return "";
    }
    const size_t newline = said.rfind('\n', last);
    const size_t from = newline == std::string::npos ? 0 : newline + 1;
    return said.substr(from, last + 1 - from);
}

std::string ended(int status) {
    return status < 0 ? "did not end" : "exited with " + std::to_string(status);
}

std::optional<std::string> find_out(const std::string& path) {
    const bool wine = on_path(path, "wine"), bwrap = on_path(path, "bwrap");
    // The kernel probe runs even when wine or bwrap is missing, so one message can name every gap
    // found.
    const std::optional<std::string> kernel = kernel_refuses_32_bit();
    std::vector<std::string> needs;
    if (kernel) {
        needs.push_back("a kernel that runs 32-bit programs, and this one refuses them (" +
                        *kernel + ")");
    }
    if (!wine) {
        needs.push_back("Wine, which is not installed (Debian packages wine and wine32:i386; "
                        "./test installs them)");
    }
    if (!bwrap) {
        needs.push_back("bubblewrap, which is not installed (Debian package bubblewrap; ./test "
                        "installs it)");
    }
    if (needs.empty()) {
        // Wine's loader says its version before it looks for a prefix or a server: a 32-bit
        // program run and nothing made. Then the sandbox, which must be allowed to start.
        const auto [status, said] = run_and_read({"wine", "--version"}, WAIT_MS);
        const std::string line = printable(last_line(said));
        // This catches a kernel refusal that the probe could not detect, found in Wine's own exec
        // error text.
        if (status != 0 && said.find(std::strerror(ENOEXEC)) != std::string::npos) {
            needs.push_back("a kernel that runs 32-bit programs, and this one refuses them (" +
                            line + ")");
        } else if (status != 0) {
            needs.push_back("Wine to start, and `wine --version` " + ended(status) +
                            (line.empty() ? "" : ": " + line));
        } else {
            std::vector<std::string> argv = sandbox_command();
            // "--" ends bwrap's options; `true` is then found in the read-only system directories
            // inside the sandbox.
            argv.insert(argv.end(), {"--", "true"});
            const auto [sandbox_status, sandbox_said] = run_and_read(argv, WAIT_MS);
            if (sandbox_status == 0) {
                return std::nullopt;
            }
            const std::string why = printable(last_line(sandbox_said));
            needs.push_back("bubblewrap's sandbox, and it " + ended(sandbox_status) +
                            (why.empty() ? "" : ": " + why));
        }
    }
    // needs is never empty here, because every path that passes all checks has already returned.
    // Three needs join as "A; B; and C", and two as "A; and B".
    std::string all = needs.front();
    for (size_t i = 1; i < needs.size(); ++i) {
        all += i + 1 == needs.size() ? "; and " : "; ";
        all += needs[i];
    }
    return all;
}

} // namespace

std::vector<std::string> sandbox_command() {
    // Every namespace is unshared, which includes the network. Only /usr, /etc and the top-level
    // program directories are visible, read-only. A fresh tmpfs /tmp serves as HOME, so any prefix
    // made there is empty and vanishes with the sandbox. Callers append "--" and the command.
    std::vector<std::string> a = {"bwrap",
                                  "--unshare-all",
                                  "--die-with-parent",
                                  "--new-session",
                                  "--ro-bind",
                                  "/usr",
                                  "/usr",
                                  "--ro-bind",
                                  "/etc",
                                  "/etc",
                                  "--dev",
                                  "/dev",
                                  "--proc",
                                  "/proc",
                                  "--tmpfs",
                                  "/tmp",
                                  "--setenv",
                                  "HOME",
                                  "/tmp",
                                  "--setenv",
                                  "WINEDEBUG",
                                  "-all",
                                  "--unsetenv",
                                  "DISPLAY",
                                  "--unsetenv",
                                  "WAYLAND_DISPLAY",
                                  "--setenv",
                                  "WINEDLLOVERRIDES",
                                  "winemenubuilder.exe=d;mscoree=d;mshtml=d"};
    for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        const fs::path p = fs::path("/") / top;
        std::error_code ec;
        // Where /bin and the like are symlinks (as on a merged /usr), they are recreated as
        // symlinks with the same target. Real directories are bound read-only, and absent ones are
        // skipped.
        if (fs::is_symlink(p, ec)) {
            a.insert(a.end(), {"--symlink", fs::read_symlink(p, ec).string(), p.string()});
        } else if (fs::is_directory(p, ec)) {
            a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
        }
    }
    return a;
}

// Meant for a forked child. execvp searches PATH. On failure, _exit(127) ends the child without
// running exit handlers or flushing stdio buffers copied from the parent.
void exec_or_die(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& s : argv) {
        args.push_back(const_cast<char*>(s.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Has no deadline. It returns -1 when fork fails or the child dies by a signal.
int run_quietly(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // All three standard streams go to /dev/null.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        exec_or_die(argv);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> wine_machine_unavailable() {
    // The lock is held across find_out, so concurrent first calls probe only once per PATH. A
    // probe may wait WAIT_MS for each of its two runs.
    static std::mutex lock;
    static std::map<std::string, std::optional<std::string>> found; // by PATH
    const std::string path = search_path();
    const std::lock_guard<std::mutex> hold(lock);
    const auto known = found.find(path);
    if (known != found.end()) {
        return known->second;
    }
    // The answer stays cached for the whole process, including a refusal. nullopt means the wine
    // machine can run.
    return found[path] = find_out(path);
}

std::string wine_machine_refusal(const std::string& unavailable) {
    return "--machine wine needs " + unavailable + "; the emulator (the default) runs the module";
}

} // namespace gaugehost
