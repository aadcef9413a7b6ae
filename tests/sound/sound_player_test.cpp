// The click player against the recording sound device and the module's own resources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "frame/native/resources.h"
#include "frame/native/sound_recorder.h"
#include "ostrel/sound_player.h"
#include "tests/sound/wave_builder.h"
#include "tests/support/sound_reset.h"

namespace {

using native_resources::fake_handle;
using native_sound::hex;
using ::testing::ElementsAre;

// The window's value reappears as "window 0x1234" in the recorded SetCooperativeLevel call.
const HMODULE kModule = fake_handle<HMODULE>(0x10000000);
const HWND kWindow = fake_handle<HWND>(0x1234);
// The same path is registered for kModule in start() and handed to every sound_load.
constexpr const char* kPath = "C:\\FS98\\GAUGES\\ostrel.gau";

// The player's state as the module has it when loaded, with no device objects left over.
void fresh_player() {
    // This gives up any device and buffers left over, as UnloadingTheModuleGivesUpEverything
    // shows. Zeroing the two counters then makes slot numbering start again from 1.
    soundtest::reset_click_player();
    ostrel::sounds_loaded = 0;
    ostrel::click_slot = 0;
}

class SoundPlayer : public ::testing::Test {
  protected:
    // Tests that need a failing device call start() again, which rebuilds player, recorder and
    // resources from scratch.
    void SetUp() override { start({}); }
    // Without this, a device left alive would show up in the next test's live_devices count.
    void TearDown() override { soundtest::reset_click_player(); }

    void start(native_sound::Behaviour behaviour) {
        fresh_player();
        native_sound::reset(behaviour);
        native_resources::reset();
        native_resources::add_module(kModule, kPath);
        native_resources::add_resource(kModule, "KLICK", "WAV", sound_test::klick_image());
    }

    // Answers the 1-based slot number, or 0 when nothing could be loaded.
    static int32_t load(const char* name = "KLICK") {
        return ostrel::sound_load(kWindow, kPath, name);
    }

    // This reaches the bytes through the same Win32 lookups the player makes, so offsets into it
    // match the pointers the recorder logs.
    static const uint8_t* klick_resource() {
        return static_cast<const uint8_t*>(
            LockResource(LoadResource(kModule, FindResourceA(kModule, "KLICK", "WAV"))));
    }

    static size_t calls_so_far() { return native_sound::calls().size(); }
    // n must not exceed the current number of calls; the result is every call recorded after the
    // first n.
    static std::vector<std::string> calls_since(size_t n) {
        const auto& all = native_sound::calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(n), all.end()};
    }
};

TEST_F(SoundPlayer, LoadAndPlayMakeExactlyTheseDirectSoundCalls) {
    ASSERT_EQ(load(), 1);
    // The fmt body sits 20 bytes in: 12 for "RIFF", its size and "WAVE", then 8 for the fmt
    // chunk's id and length. The recorder prints the format pointer it received, so the expected
    // text is built from that address.
    const std::string format = hex(reinterpret_cast<uintptr_t>(klick_resource() + 20));
    // "bytes 17" is the data chunk's length without its pad byte. Unlock(17, 0) shows the whole
    // lock came back as one region.
    EXPECT_THAT(native_sound::calls(),
                ElementsAre("DirectSoundCreate(device 0x0, outer 0x0) -> device1",
                            "device1.SetCooperativeLevel(window 0x1234, level 1)",
                            "device1.CreateSoundBuffer(size 20, flags 0x100e2, bytes 17, "
                            "reserved 0, format " +
                                format + ", outer 0x0) -> buffer1",
                            "buffer1.Lock(offset 0, bytes 17, flags 0x0)",
                            "buffer1.Unlock(17, 0)"));
    EXPECT_EQ(native_sound::buffer_contents(1), sound_test::click_samples());

    // Counting from here separates play's calls from load's.
    const size_t before = calls_so_far();
    EXPECT_EQ(ostrel::sound_play(1, 0), 1);
    EXPECT_THAT(calls_since(before),
                ElementsAre("buffer1.SetCurrentPosition(0)", "buffer1.Play(0, 0, flags 0x0)"));
}

// sounds_loaded counts loads, not live slots: after a release and a reload it reads 2 while only
// slot 1 holds a sound.
TEST_F(SoundPlayer, FirstLoadTakesSlotOneAndReloadAfterReleaseTakesItAgain) {
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(ostrel::sounds_loaded, 1);
    ostrel::sound_release(1);
    // Slot n lives at sound_slots[n - 1].
    EXPECT_EQ(ostrel::sound_slots[0], nullptr);
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(ostrel::sounds_loaded, 2);
    // Without a release in between, the next free slot.
    EXPECT_EQ(load(), 2);
    EXPECT_EQ(ostrel::sounds_loaded, 3);
}

TEST_F(SoundPlayer, OneDeviceIsSharedAndGivenUpWithTheLastBuffer) {
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(load(), 2);
    EXPECT_EQ(native_sound::live_devices(), 1);
    EXPECT_EQ(native_sound::live_buffers(), 2);

    ostrel::sound_release(1);
    EXPECT_EQ(native_sound::live_devices(), 1); // slot 2 still plays through it
    ostrel::sound_release(2);
    // Releasing the last buffer also releases the device and clears sound_device.
    EXPECT_EQ(native_sound::live_devices(), 0);
    EXPECT_EQ(native_sound::live_buffers(), 0);
    EXPECT_EQ(ostrel::sound_device, nullptr);

    // The next load makes a device afresh.
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(native_sound::live_devices(), 1);
    // No call recorded across both devices' lifetimes may carry the recorder's "[after release]"
    // mark.
    for (const std::string& call : native_sound::calls()) {
        EXPECT_EQ(call.find("[after release]"), std::string::npos) << call;
    }
}

TEST_F(SoundPlayer, UnloadingTheModuleGivesUpEverything) {
    ASSERT_EQ(load(), 1);
    ASSERT_EQ(load(), 2);
    soundtest::reset_click_player();
    EXPECT_EQ(native_sound::live_devices(), 0);
    EXPECT_EQ(native_sound::live_buffers(), 0);
    EXPECT_EQ(ostrel::sound_play(1, 0), 0);
}

// Once every slot is taken, a load answers 0 before making any device call or resource lookup,
// even for a name the module lacks, and sounds_loaded does not move.
TEST_F(SoundPlayer, WithAllSlotsInUseALoadTouchesNothing) {
    for (int32_t n = 1; n <= ostrel::SOUND_SLOT_COUNT; ++n) {
        ASSERT_EQ(load(), n);
    }
    const size_t before = calls_so_far();
    const int32_t loaded = ostrel::sounds_loaded;
    EXPECT_EQ(ostrel::sound_find_free_slot(), 0);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(load("NOTHERE"), 0);
    EXPECT_EQ(calls_so_far(), before);
    EXPECT_EQ(ostrel::sounds_loaded, loaded);
}

// A missing resource still counts as a load and answers slot 1, but the slot stays null and play
// answers 0.
TEST_F(SoundPlayer, AResourceTheModuleLacksLeavesItsSlotEmptyAndSilent) {
    EXPECT_EQ(load("BANG"), 1);
    EXPECT_EQ(ostrel::sound_slots[0], nullptr);
    EXPECT_EQ(ostrel::sounds_loaded, 1);
    EXPECT_EQ(ostrel::sound_play(1, 0), 0);
    EXPECT_EQ(native_sound::live_devices(), 0); // no device kept for an empty table

    // Also for a resource that is there but is no wave.
    native_resources::add_resource(kModule, "BROKEN", "WAV", {'R', 'I', 'F', 'F', 0, 0, 0, 0});
    // Slot 1 is still empty, so BROKEN takes it again, and the count rises to 2.
    EXPECT_EQ(load("BROKEN"), 1);
    EXPECT_EQ(ostrel::sounds_loaded, 2);
}

// When DirectSoundCreate fails, the load answers 0 and is not counted. Slot 0 lies outside the
// table, so play and release make no further calls.
TEST_F(SoundPlayer, WithoutASoundDeviceNothingIsLoadedOrPlayed) {
    start({.no_device = true});
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(ostrel::sounds_loaded, 0);
    EXPECT_THAT(native_sound::calls(),
                ElementsAre("DirectSoundCreate(device 0x0, outer 0x0) -> 0x88780078"));
    EXPECT_EQ(ostrel::sound_play(0, 0), 0);
    ostrel::sound_release(0);
    EXPECT_EQ(native_sound::calls().size(), 1u);
}

// Unlike a missing resource, a failure after the device exists is not counted: buffer and device
// are both given up and slot 1 stays empty.
TEST_F(SoundPlayer, ABufferThatCannotBeMadeOrFilledFreesTheSlot) {
    struct Case {
        const char* what;
        native_sound::Behaviour behaviour;
    };
    for (const Case& c : {Case{"no buffer", {.create_buffer_fails = true}},
                          Case{"no lock", {.lock_fails = true}}}) {
        SCOPED_TRACE(c.what);
        // Each case restarts the player and recorder, so no case sees another's objects.
        start(c.behaviour);
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(ostrel::sound_slots[0], nullptr);
        EXPECT_EQ(ostrel::sounds_loaded, 0);
        EXPECT_EQ(native_sound::live_buffers(), 0);
        EXPECT_EQ(native_sound::live_devices(), 0);
    }
}

TEST_F(SoundPlayer, SamplesReachBothRegionsOfASplitLock) {
    // The recorder splits the 17-byte lock into regions of 5 and 12; the samples must be copied
    // across both, and Unlock reports both sizes.
    start({.lock_split = 5});
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(native_sound::buffer_contents(1), sound_test::click_samples());
    EXPECT_EQ(native_sound::calls().back(), "buffer1.Unlock(5, 12)");
}

// A loop value of 0 plays once with flags 0x0; 1 and 5 both give 0x1. Every play rewinds with
// SetCurrentPosition(0) first.
TEST_F(SoundPlayer, PlayRewindsEveryTimeAndLoopsForAnyNonZeroFlag) {
    ASSERT_EQ(load(), 1);
    struct Case {
        int32_t loop;
        const char* play;
    };
    for (const Case& c :
         {Case{0, "buffer1.Play(0, 0, flags 0x0)"}, Case{1, "buffer1.Play(0, 0, flags 0x1)"},
          Case{5, "buffer1.Play(0, 0, flags 0x1)"}}) {
        const size_t before = calls_so_far();
        EXPECT_EQ(ostrel::sound_play(1, c.loop), 1);
        EXPECT_THAT(calls_since(before), ElementsAre("buffer1.SetCurrentPosition(0)", c.play));
    }
}

TEST_F(SoundPlayer, PlayAnswersZeroWhenDirectSoundRefuses) {
    // Load succeeds here; only Play's failing result turns sound_play's answer into 0.
    start({.play_result = native_sound::DSERR_GENERIC_RESULT});
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(ostrel::sound_play(1, 0), 0);
}

TEST_F(SoundPlayer, SlotNumbersOutsideTheTableAreNoSound) {
    ASSERT_EQ(load(), 1);
    const size_t before = calls_so_far();
    // These numbers are rejected before any device call, and the failed releases leave slot 1
    // holding its buffer.
    for (int32_t slot : {0, -1, 33, 1000000}) {
        EXPECT_EQ(ostrel::sound_play(slot, 0), 0) << slot;
        ostrel::sound_release(slot);
    }
    EXPECT_EQ(calls_so_far(), before);
    EXPECT_NE(ostrel::sound_slots[0], nullptr);
}

} // namespace

namespace {

// On this compiler a pointer to a virtual method holds 1 + its byte offset in the vtable.
template <class Method> size_t vtable_slot(Method method) {
    uintptr_t raw;
    static_assert(sizeof method >= sizeof raw);
    std::memcpy(&raw, &method, sizeof raw);
    // With 4-byte pointers, Release at byte offset 8 is held as 9, giving (9 - 1) / 4 = 2.
    return (raw - 1) / sizeof(void*);
}

// IUnknown's three methods come first, which is why Release sits at slot 2 in both interfaces.
TEST(SoundDeviceDeclarations, KeepTheMethodSlotsOfThePublishedInterfaces) {
    EXPECT_EQ(vtable_slot(&IDirectSound::Release), 2u);
    EXPECT_EQ(vtable_slot(&IDirectSound::CreateSoundBuffer), 3u);
    EXPECT_EQ(vtable_slot(&IDirectSound::SetCooperativeLevel), 6u);
    EXPECT_EQ(vtable_slot(&IDirectSound::SetSpeakerConfig), 9u);
    EXPECT_EQ(vtable_slot(&IDirectSoundBuffer::Release), 2u);
    EXPECT_EQ(vtable_slot(&IDirectSoundBuffer::Lock), 11u);
    EXPECT_EQ(vtable_slot(&IDirectSoundBuffer::Play), 12u);
    EXPECT_EQ(vtable_slot(&IDirectSoundBuffer::SetCurrentPosition), 13u);
    EXPECT_EQ(vtable_slot(&IDirectSoundBuffer::Unlock), 19u);
    EXPECT_EQ(vtable_slot(&IDirectSoundBuffer::Restore), 20u);
}

} // namespace
