// The lifecycle routines forward to the host's services: exact calls, order and arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/lifecycle.h"
#include "tests/support/recording_services.h"

using test_support::address_of;
using test_support::RecordingServices;
using test_support::ServiceCall;
using testing::ElementsAre;

namespace {

// A gauge of the smallest shape: a face and a mouse list, plus install/kill additions that
// leave a mark in the log so their place in the sequence shows.
ImportTable imports = {IMPORT_ID, nullptr, {0, 0}};
// Declared ahead of its definition because the face element and the binding both need the header's
// address, while the header itself is built from the lifecycle that uses the binding.
extern GaugeHeader header;
StaticImageElement face = {
    {ELEMENT_STATIC_IMAGE, 4096, 0, 0, 0, 0, 0, 0, &header, nullptr, nullptr, nullptr, 0, 0, 0},
    {}};
// The element list holds only the face and ends with a null pointer.
ElementHeader* const elements[2] = {&face.header, nullptr};
// The mouse list has no clickable rectangles, only the markers that open and close a parent and
// end the list.
MouseRect mouse[3] = {mouse_structural(MOUSE_PARENT_START), mouse_structural(MOUSE_PARENT_END),
                      mouse_structural(MOUSE_LIST_END)};
// A compile-time constant, so that it can serve as the template argument of Lifecycle below.
constinit const GaugeBinding binding = {&imports, &face, &header, mouse};

// Logs through the recorder of the running test, so the mark lands among the service calls in the
// order it ran.
void after_install() {
    RecordingServices::current()->calls.push_back({"after_install", {}});
}
void before_kill() {
    RecordingServices::current()->calls.push_back({"before_kill", {}});
}

using Plain = Lifecycle<binding>;
using WithAdditions = Lifecycle<binding, after_install, before_kill>;
// The header's routines come from Plain; tests of WithAdditions call its static routines directly
// instead.
GaugeHeader header = make_gauge_header<Plain>("fixture", elements, 100);

class LifecycleTest : public testing::Test {
  protected:
    // Points the module's imports at this test's recorder and clears the face's host area, so no
    // test sees what an earlier one left.
    void SetUp() override {
        imports.services = &host.table;
        std::memset(face.host, 0, sizeof face.host);
    }
    // Clears the pointer so that nothing reaches a recorder that has already been destroyed.
    void TearDown() override { imports.services = nullptr; }
    ServiceCall call(const char* name, std::vector<uint64_t> args) { return {name, args}; }
    uint64_t root() const { return address_of(&face); }
    uint64_t list() const { return address_of(mouse); }
    uint64_t hdr() const { return address_of(&header); }

    RecordingServices host;
};

// Every routine passes the face as the list root; generate also passes its value, here 7.
TEST_F(LifecycleTest, EachRoutineForwardsTheRootToItsService) {
    header.on_query();
    header.on_initialize();
    header.on_update();
    header.on_generate(7);
    header.on_draw();
    EXPECT_THAT(host.calls, ElementsAre(call("element_list_query", {root()}),
                                        call("element_list_initialize", {root()}),
                                        call("element_list_update", {root()}),
                                        call("element_list_generate", {root(), 7}),
                                        call("element_list_draw", {root()})));
}

// With a host context of 0x12345678, the mouse list is installed with 0x1234567C, the context plus
// four.
TEST_F(LifecycleTest, InstallHandsOverTheMouseListWithTheHostContextPlusFour) {
    host.install_context = 0x12345678u;
    header.on_install(3);
    EXPECT_THAT(host.calls, ElementsAre(call("element_list_install", {root(), 3}),
                                        call("mouse_list_install", {list(), hdr(), 0x1234567Cu}),
                                        call("mouse_list_register", {list(), hdr()})));
}

TEST_F(LifecycleTest, KillWithdrawsTheMouseListThenTheElements) {
    header.on_kill();
    EXPECT_THAT(host.calls, ElementsAre(call("mouse_list_unregister", {list(), hdr()}),
                                        call("element_list_kill", {root()})));
}

// After install, the calls are element install (0), mouse install (1), mouse register (2), then
// generate (3); the second argument of each must equal the value, with no sign change at
// 0x80000000 or 0xFFFFFFFF.
TEST_F(LifecycleTest, HostValuesPassThroughUnchanged) {
    for (uint32_t value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        host.calls.clear();
        header.on_install(value);
        header.on_generate(value);
        EXPECT_EQ(host.calls.at(0).args.at(1), value);
        EXPECT_EQ(host.calls.at(3).args.at(1), value);
    }
}

int updates_through_second_table = 0;
void GAUGE_API second_table_update(ElementHeader*) {
    ++updates_through_second_table;
}

// The first update is recorded; the second must reach only the new table, so the counter becomes 1
// and the log keeps a single call.
TEST_F(LifecycleTest, ANewServicesTableTakesEffectAtTheNextCall) {
    header.on_update();
    // A second table whose update service differs from the first's: a module that kept the
    // first table's address would reach the recorder again.
    PanelServices second = host.table;
    second.element_list_update = second_table_update;
    imports.services = &second;
    header.on_update();
    EXPECT_EQ(updates_through_second_table, 1);
    EXPECT_EQ(host.calls.size(), 1u);
}

// The additions must sit between mouse registration and unregistration.
TEST_F(LifecycleTest, GaugeAdditionsRunAfterInstallAndBeforeKill) {
    WithAdditions::on_install(0);
    WithAdditions::on_kill();
    std::vector<std::string> names;
    for (const auto& c : host.calls) {
        names.push_back(c.service);
    }
    EXPECT_THAT(names, ElementsAre("element_list_install", "mouse_list_install",
                                   "mouse_list_register", "after_install", "before_kill",
                                   "mouse_list_unregister", "element_list_kill"));
}

// The hidden bit is added to the other flags, here 7, and clearing it leaves them unchanged.
TEST(HiddenBit, SettingAndClearingRestoresTheImageFlags) {
    ElementHeader e{};
    e.image_flags = 7;
    set_hidden(e, true);
    EXPECT_EQ(e.image_flags, 7u | HIDDEN_BIT);
    set_hidden(e, false);
    EXPECT_EQ(e.image_flags, 7u);
}

} // namespace
