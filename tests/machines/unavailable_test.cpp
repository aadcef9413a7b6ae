// Where the wine machine cannot run, every command that was asked for it says why in one line
// and exits 2 before it makes anything. Stood in for on any machine by a `wine` on the PATH
// that fails as Debian's does on a kernel that refuses 32-bit programs (on such a kernel
// gaugehost's own probe finds it first, in the same words).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/machine/wine_sandbox.h"
#include "tests/host/fixture.h"

namespace {

namespace fs = std::filesystem;

// A folder of programs, put first on the PATH while the test runs; the PATH and the wine
// prefix's place are given back after.
class FakePath {
  public:
    explicit FakePath(const std::string& name, bool keep_system_path)
        : dir_(hosttest::temp_path(name)), old_path_(getenv_or("PATH")),
          old_prefix_(getenv_or("GAUGEHOST_WINE_PREFIX")) {
        fs::create_directories(dir_);
        setenv("PATH", (dir_ + (keep_system_path ? ":" + old_path_ : "")).c_str(), 1);
        setenv("GAUGEHOST_WINE_PREFIX", prefix().c_str(), 1);
    }
    ~FakePath() {
        setenv("PATH", old_path_.c_str(), 1);
        setenv("GAUGEHOST_WINE_PREFIX", old_prefix_.c_str(), 1);
    }
    void program(const std::string& name, const std::string& script) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string prefix() const { return dir_ + "/wine-prefix"; }
    // Everything the wine machine would make beside its prefix, had it begun.
    bool made_anything() const {
        for (const char* suffix : {"", ".making", ".lock"}) {
            if (fs::exists(prefix() + suffix)) {
                return true;
            }
        }
        return false;
    }

  private:
    static std::string getenv_or(const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? v : "";
    }
    std::string dir_, old_path_, old_prefix_;
};

// Each command that runs a module, asked for the wine machine.
std::vector<std::vector<std::string>> every_command() {
    const std::string dial = hosttest::gau_path("quarn.dial1");
    const std::string script =
        hosttest::save_text("unavailable.json", R"({"steps":[{"frame":1}]})");
    return {{"run", dial, "--script", script, "--machine", "wine"},
            {"render", dial, "--out", hosttest::temp_path("unavailable.png"), "--machine", "wine"},
            {"serve", dial, "--port", "0", "--machine", "wine"},
            {"bench", dial, "--frames", "10", "--machine", "wine"},
            {"inspect", dial, "--machine", "wine"}};
}

void expect_refused_in_one_line(const FakePath& fake, const std::string& needs) {
    for (const auto& args : every_command()) {
        const hosttest::CliResult r = hosttest::gaugehost(args);
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err.rfind("gaugehost: --machine wine needs " + needs, 0), 0u)
            << args[0] << ": " << r.err;
        EXPECT_TRUE(r.err.ends_with("; the emulator (the default) runs the module\n"))
            << args[0] << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args[0] << ": " << r.err;
        EXPECT_FALSE(fake.made_anything()) << args[0];
    }
}

TEST(WineMachineUnavailable, AKernelThatRefuses32BitProgramsIsNamedByEveryCommand) {
    const FakePath fake("refusing-kernel", true);
    fake.program("wine", "echo \"/usr/bin/wine: 40: exec: /usr/lib/wine/wine: Exec format "
                         "error\" >&2\nexit 126");
    expect_refused_in_one_line(fake, "a kernel that runs 32-bit programs, and this one refuses "
                                     "them (");
}

TEST(WineMachineUnavailable, MissingProgramsAreNamedWithTheirPackages) {
    const FakePath fake("no-programs", false);
    const std::optional<std::string> why = gaugehost::wine_machine_unavailable();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find("Wine, which is not installed (Debian packages wine and wine32:i386"),
              std::string::npos)
        << *why;
    EXPECT_NE(why->find("bubblewrap, which is not installed (Debian package bubblewrap"),
              std::string::npos)
        << *why;
    const hosttest::CliResult r = hosttest::gaugehost(every_command().front());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, "gaugehost: " + gaugehost::wine_machine_refusal(*why) + "\n");
    EXPECT_FALSE(fake.made_anything());
}

} // namespace
