// Where the wine machine's Wine runs, and whether it can run on this machine at all.
//
// Wine runs contained by bubblewrap: no network, the system read-only, none of the user's
// files. It needs three things the machine may lack: Wine, bubblewrap, and a kernel that
// runs 32-bit programs (Debian's Wine for 32-bit Windows programs is itself a 32-bit Linux
// program, and some kernels refuse every one of those).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gaugehost {

// The start of every command line that runs something inside the sandbox: bwrap with the
// system read-only, fresh namespaces and /tmp, and the environment Wine needs. What runs,
// and the folders it may write, follow.
std::vector<std::string> sandbox_command();

// In a forked child: becomes argv, or ends with 127.
[[noreturn]] void exec_or_die(const std::vector<std::string>& argv);

// Runs argv to its end with no input and its output thrown away; its exit status, or -1.
int run_quietly(const std::vector<std::string>& argv);

// Whether the wine machine can run here, found out before anything is made: Wine and
// bubblewrap on the PATH, a kernel that runs 32-bit programs, and Wine starting in the
// sandbox. Nothing when it can; otherwise what it needs and what is wrong, in the words
// "needs X, and Y" complete (for example "needs a kernel that runs 32-bit programs, and
// this one refuses them (Exec format error)"). The answer is kept for the PATH it was found
// with.
std::optional<std::string> wine_machine_unavailable();

// The one line a command says when --machine wine cannot run here: what it needs, and that
// the emulator still runs the module.
std::string wine_machine_refusal(const std::string& unavailable);

} // namespace gaugehost
