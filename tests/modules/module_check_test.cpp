// Every built module as the panel host's loader sees it: two data exports, the imports a
// user's Windows has, its bitmaps and no others, and its version block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/modules/pe_summary.h"

namespace {

using module_check::BitmapInfo;
using module_check::ExportedName;
using testing::ElementsAre;

struct ModuleExpectation {
    std::string gauge;
    std::map<std::string, std::set<std::string>> imports;    // DLL -> functions, exactly
    std::map<uint32_t, std::pair<int32_t, int32_t>> bitmaps; // id -> width, height
    std::map<std::string, std::string> strings;              // version strings that must match
    std::set<std::string> named_resources;                   // "TYPE/NAME", e.g. the click
};

std::ostream& operator<<(std::ostream& out, const ModuleExpectation& m) {
    return out << m.gauge;
}

const ModuleExpectation kModules[] = {
    {"quarn.dial1",
     {},
     {{4096, {302, 302}}, {8192, {130, 21}}},
     {{"FileDescription", "Flight Simulator 98 Gauge"},
      {"FileVersion", "1.0.0"},
      {"ProductVersion", "1.0.0"},
      {"InternalName", ""},
      {"OriginalFilename", ""}},
     {}},
    {"ranvel",
     {{"USER32.dll", {"wsprintfA"}}},
     {{4096, {100, 100}}, {8192, {19, 3}}, {12288, {256, 256}}, {12291, {43, 43}}},
     {{"FileDescription", "Flight Simulator 98 Gauge"}, {"ProductName", "ranvel"}},
     {}},
    {"ostrel",
     {{"dsound.dll", {"DirectSoundCreate"}},
      {"KERNEL32.dll",
       {"FindResourceA", "GetModuleFileNameA", "GetModuleHandleA", "LoadResource", "LockResource",
        "SizeofResource"}},
      {"USER32.dll", {"GetActiveWindow", "wsprintfA"}}},
     {{4096, {139, 169}},
      {8192, {5, 5}},
      {12288, {129, 129}},
      {16384, {129, 129}},
      {16387, {2, 2}}},
     {{"FileDescription", "Flight Simulator 98 Gauge"}, {"ProductName", "ostrel"}},
     {"WAV/KLICK"}},
};

class ModuleCheck : public testing::TestWithParam<ModuleExpectation> {
  protected:
    static std::string path() { return std::string(GAU_DIR) + "/" + GetParam().gauge + ".gau"; }
};

TEST_P(ModuleCheck, ExportsExactlyTheTwoDataRecordsUnderItsOwnName) {
    const auto pe = module_check::summarise(path());
    EXPECT_TRUE(pe.is_pe32);
    EXPECT_EQ(pe.export_name, GetParam().gauge + ".gau");
    EXPECT_THAT(pe.exports, ElementsAre(ExportedName{"ImportTable", 1, false},
                                        ExportedName{"Linkage", 2, false}));
}

// Exactly the Windows routines the gauge calls, from DLLs that Windows 95, 98 and NT 4 all
// have: no C run-time DLL, no compiler run-time.
TEST_P(ModuleCheck, ImportsOnlyWhatEveryWindowsHas) {
    EXPECT_EQ(module_check::summarise(path()).imports, GetParam().imports);
}

// What Windows before Vista needs to load a library at run time: no TLS directory (it sets up
// no static TLS for such a library), OS and subsystem version 4.0, and nothing a compiler
// run-time would bring (constructor lists, TLS data, unwind tables).
TEST_P(ModuleCheck, LoadsOnWindows95) {
    const auto pe = module_check::summarise(path());
    EXPECT_FALSE(pe.has_tls);
    EXPECT_THAT(pe.os_version, ElementsAre(4, 0));
    EXPECT_THAT(pe.subsystem_version, ElementsAre(4, 0));
    for (const char* section : {".tls", ".CRT", ".ctors", ".dtors", ".eh_fram", ".eh_frame"}) {
        EXPECT_EQ(pe.sections.count(section), 0u) << section;
    }
}

TEST_P(ModuleCheck, CarriesItsBitmapsAndNoOthers) {
    const auto pe = module_check::summarise(path());
    std::map<uint32_t, BitmapInfo> expected;
    for (const auto& [id, size] : GetParam().bitmaps) {
        expected[id] = BitmapInfo{size.first, size.second, 8, 0};
    }
    EXPECT_EQ(pe.bitmaps, expected);
}

TEST_P(ModuleCheck, CarriesNoNamedResourceButItsOwn) {
    const auto pe = module_check::summarise(path());
    std::set<std::string> named;
    for (const auto& [key, bytes] : pe.named_resources) {
        named.insert(key);
    }
    EXPECT_EQ(named, GetParam().named_resources);
}

TEST(ModuleCheckOstrel, TheClickIsThe76ByteWave) {
    const auto pe = module_check::summarise(std::string(GAU_DIR) + "/ostrel.gau");
    const auto& klick = pe.named_resources.at("WAV/KLICK");
    ASSERT_EQ(klick.size(), 76u);
    EXPECT_EQ(std::string(klick.begin(), klick.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(klick.begin() + 8, klick.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(klick.begin() + 50, klick.begin() + 54), "data");
    EXPECT_EQ(klick[58], 0x82);
    EXPECT_EQ(klick[74], 0x5e);
    EXPECT_EQ(klick[75], 0);
}

TEST_P(ModuleCheck, VersionBlockNamesAFlightSimulatorGauge) {
    const auto v = module_check::summarise(path()).version;
    EXPECT_EQ(v.file_version_ms, 0x00010000u);
    EXPECT_EQ(v.file_version_ls, 0u);
    EXPECT_EQ(v.product_version_ms, 0x00010000u);
    EXPECT_EQ(v.product_version_ls, 0u);
    EXPECT_EQ(v.file_flags_mask, 0x3Fu);
    EXPECT_EQ(v.file_flags, 0u);
    EXPECT_EQ(v.file_os, 0x10004u);
    EXPECT_EQ(v.file_type, 1u);
    EXPECT_EQ(v.file_subtype, 0u);
    EXPECT_THAT(v.string_tables, ElementsAre("040904b0"));
    EXPECT_THAT(v.translations, ElementsAre(0x04B00409u));
    for (const auto& [key, value] : GetParam().strings) {
        ASSERT_TRUE(v.strings.count(key)) << key;
        EXPECT_EQ(v.strings.at(key), value) << key;
    }
    EXPECT_FALSE(v.strings.at("CompanyName").empty());
    EXPECT_FALSE(v.strings.at("ProductName").empty());
    if (std::string(GetParam().gauge) == "quarn.dial1") {
        ASSERT_TRUE(v.strings.count("LegalCopyright"));
        EXPECT_FALSE(v.strings.at("LegalCopyright").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleCheck, testing::ValuesIn(kModules),
                         [](const auto& param_info) {
                             std::string name = param_info.param.gauge;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

} // namespace
