// Finds the instructions the emulator library aborts on as it translates them, and checks that
// gaugehost's list (untranslatable.h) covers each. Every one-byte and 0F two-byte opcode is
// tried with every ModRM byte, with and without a lock prefix, each in a child process of its
// own, since the library ends the process on one. Run it again whenever the library changes:
//
//   build/native/host/untranslatable_probe     (about six minutes; exit 1 on a gap)
#include <sys/wait.h>
#include <unistd.h>

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/machine/emulator/untranslatable.h"

namespace {

constexpr uint64_t CODE = 0x100000;

// Whether translating code, then a hlt, ends the process.
bool aborts(const std::vector<uint8_t>& code) {
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stderr);
        uc_engine* uc = nullptr;
        if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc) != UC_ERR_OK ||
            uc_mem_map(uc, CODE, 0x10000, UC_PROT_ALL) != UC_ERR_OK) {
            _exit(2);
        }
        std::vector<uint8_t> bytes(32, 0);
        std::copy(code.begin(), code.end(), bytes.begin());
        bytes[code.size() + 6] = 0xF4;
        const uint32_t esp = CODE + 0x8000;
        uc_mem_write(uc, CODE, bytes.data(), bytes.size());
        uc_reg_write(uc, UC_X86_REG_ESP, &esp);
        uc_emu_start(uc, CODE, CODE + bytes.size(), 0, 3);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status);
}

} // namespace

int main() {
    int gaps = 0, found = 0;
    for (const bool lock : {false, true}) {
        for (const bool two_byte : {false, true}) {
            for (int op = 0; op < 256; ++op) {
                for (int modrm = 0; modrm < 256; ++modrm) {
                    std::vector<uint8_t> code;
                    if (lock) {
                        code.push_back(0xF0);
                    }
                    if (two_byte) {
                        code.push_back(0x0F);
                    }
                    code.insert(code.end(), {uint8_t(op), uint8_t(modrm), 0, 0});
                    if (!aborts(code)) {
                        continue;
                    }
                    ++found;
                    if (!gaugehost::untranslatable(code.data(), code.size())) {
                        ++gaps;
                        std::printf("not covered:");
                        for (const uint8_t b : code) {
                            std::printf(" %02X", b);
                        }
                        std::printf("\n");
                    }
                }
            }
        }
    }
    std::printf("%d byte sequences the library aborts on, %d of them not covered\n", found, gaps);
    return gaps == 0 ? 0 : 1;
}
