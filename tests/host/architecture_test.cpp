// gaugehost is built in layers, each in its folder, each using only the layers below it: a
// change that makes the Windows calls reach into the panel services, say, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "frame/panel_services.h"
#include "host/panel/session.h"

namespace {

namespace fs = std::filesystem;

// Lowest first. The renderer stands beside the stack: it uses only base, and only the
// commands use it.
const std::vector<std::string> LAYERS = {"base",    "pe",    "machine", "loader", "win32",
                                         "process", "panel", "driver",  "script", "commands"};

TEST(HostArchitecture, EachLayerIncludesOnlyTheLayersBelowIt) {
    const fs::path host = fs::path(SOURCE_DIR) / "host";
    const std::regex include(R"re(#include "host/([a-z0-9_]+)/)re");
    std::vector<std::string> folders;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(host)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".h" && path.extension() != ".cpp") {
            continue;
        }
        const std::string layer = fs::relative(path, host).begin()->string();
        ASSERT_TRUE(layer == "render" ||
                    std::find(LAYERS.begin(), LAYERS.end(), layer) != LAYERS.end())
            << path << " lies outside every layer's folder";
        ++files;
        std::ifstream in(path);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        for (std::sregex_iterator m(text.begin(), text.end(), include), end; m != end; ++m) {
            const std::string used = (*m)[1];
            const auto rank = [](const std::string& l) {
                return std::find(LAYERS.begin(), LAYERS.end(), l) - LAYERS.begin();
            };
            bool allowed;
            if (layer == "render") {
                allowed = used == "render" || used == "base";
            } else if (used == "render") {
                allowed = layer == "commands";
            } else {
                allowed = rank(used) <= rank(layer);
            }
            EXPECT_TRUE(allowed) << path << " (" << layer << ") uses host/" << used;
        }
    }
    EXPECT_GT(files, 20);
}

// The emulator is one folder of the machine layer: no other part of the host sees its engine,
// so each stays written against the machine it asks for, not against Unicorn.
TEST(HostArchitecture, OnlyTheEmulatorUsesUnicorn) {
    const fs::path host = fs::path(SOURCE_DIR) / "host";
    const fs::path emulator = host / "machine" / "emulator";
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(host)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".h" && path.extension() != ".cpp") {
            continue;
        }
        std::ifstream in(path);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const bool inside = path.string().rfind(emulator.string() + "/", 0) == 0;
        if (text.find("#include <unicorn/") != std::string::npos) {
            ++files;
            EXPECT_TRUE(inside) << path << " uses Unicorn outside the emulator's folder";
        }
    }
    EXPECT_GT(files, 0);
}

template <class R, class... A> constexpr unsigned arity(R (*)(A...)) {
    return sizeof...(A);
}

// The host offers each service the modules' table names, in the same slot, removing as many
// arguments as the modules' routine type passes.
TEST(HostArchitecture, PanelServicesMatchTheModulesTable) {
#define MODULE_SIDE(member)                                                                        \
    {                                                                                              \
#member, unsigned(offsetof(PanelServices, member) / sizeof(void*)),                        \
            arity(decltype(PanelServices::member){})                                               \
    }
    const struct {
        std::string name;
        unsigned slot, args;
    } modules[] = {
        MODULE_SIDE(element_list_query),      MODULE_SIDE(element_list_install),
        MODULE_SIDE(element_list_initialize), MODULE_SIDE(element_list_update),
        MODULE_SIDE(element_list_generate),   MODULE_SIDE(element_list_draw),
        MODULE_SIDE(element_list_kill),       MODULE_SIDE(mouse_list_install),
        MODULE_SIDE(mouse_list_register),     MODULE_SIDE(mouse_list_unregister),
        MODULE_SIDE(event_trigger),           MODULE_SIDE(variable_lookup),
    };
#undef MODULE_SIDE
    ASSERT_EQ(std::size(modules), std::size(gaugehost::Session::PANEL_SERVICES));
    for (const auto& m : modules) {
        const auto* host = std::find_if(
            std::begin(gaugehost::Session::PANEL_SERVICES),
            std::end(gaugehost::Session::PANEL_SERVICES),
            [&](const gaugehost::Session::PanelService& h) { return h.name == m.name; });
        ASSERT_NE(host, std::end(gaugehost::Session::PANEL_SERVICES)) << m.name;
        EXPECT_EQ(host->slot, m.slot) << m.name;
        EXPECT_EQ(host->args, m.args) << m.name;
    }
}

} // namespace
