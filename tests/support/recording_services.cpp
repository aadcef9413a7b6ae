/*
 * Supplies a panel services table whose entries log each call, with its pointer and value
 * arguments widened to 64-bit numbers, into the one live RecordingServices, which they reach
 * through a file-level pointer that the constructor sets and the destructor clears. Two entries do
 * more than log: element-list install writes the object's install_context into the root's first
 * host dword, and variable lookup answers from the object's latitude, longitude and heading. The
 * services may be called only while such an object exists. operator<< prints a recorded call as
 * its name followed by its arguments in hex.
 */
#include "tests/support/recording_services.h"

#include <cstring>
#include <ostream>

namespace test_support {

namespace {
// log dereferences this without a check, so every service assumes a RecordingServices is alive
// when it is called.
RecordingServices* active = nullptr;

void log(const char* name, std::vector<uint64_t> args) {
    active->calls.push_back({name, std::move(args)});
}

void GAUGE_API query(ElementHeader* root) {
    log("element_list_query", {address_of(root)});
}
// Exactly four bytes of the 32-bit install_context are copied into the host field.
void GAUGE_API install(ElementHeader* root, uint32_t value) {
    log("element_list_install", {address_of(root), value});
    // The host keeps its per-gauge context in the root's first host dword.
    std::memcpy(reinterpret_cast<StaticImageElement*>(root)->host, &active->install_context, 4);
}
void GAUGE_API initialize(ElementHeader* root) {
    log("element_list_initialize", {address_of(root)});
}
void GAUGE_API update(ElementHeader* root) {
    log("element_list_update", {address_of(root)});
}
void GAUGE_API generate(ElementHeader* root, uint32_t value) {
    log("element_list_generate", {address_of(root), value});
}
void GAUGE_API draw(ElementHeader* root) {
    log("element_list_draw", {address_of(root)});
}
void GAUGE_API kill(ElementHeader* root) {
    log("element_list_kill", {address_of(root)});
}
void GAUGE_API mouse_install(MouseRect* list, GaugeHeader* header, uint32_t context) {
    log("mouse_list_install", {address_of(list), address_of(header), context});
}
void GAUGE_API mouse_register(MouseRect* list, GaugeHeader* header) {
    log("mouse_list_register", {address_of(list), address_of(header)});
}
void GAUGE_API mouse_unregister(MouseRect* list, GaugeHeader* header) {
    log("mouse_list_unregister", {address_of(list), address_of(header)});
}
void GAUGE_API trigger(uint32_t event, uint32_t value) {
    log("event_trigger", {event, value});
}
// Ids 0x47, 0x48 and 0x56 get the object's latitude, longitude and heading. Every other id reads
// 0.0, so a gauge asking for any other variable sees zero rather than a stale value.
void GAUGE_API lookup(ModuleVar* slot) {
    log("variable_lookup", {static_cast<uint64_t>(slot->var_id)});
    switch (slot->var_id) {
    case 0x47:
        slot->var_value = active->latitude;
        break;
    case 0x48:
        slot->var_value = active->longitude;
        break;
    case 0x56:
        slot->var_value = active->heading;
        break;
    default:
        slot->var_value = 0.0;
        break;
    }
}
} // namespace

uint64_t address_of(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

RecordingServices::RecordingServices() {
    // Each service in its slot, in the table's order (pinned by its layout); the slots no
    // gauge uses stay empty. The lifecycle tests name every one of them as it is called.
    table = PanelServices{
        {},   query,         install,        initialize,       update,  generate, draw, nullptr,
        kill, mouse_install, mouse_register, mouse_unregister, nullptr, trigger,  {},   lookup};
    // The pointer is set only after the table is built, so the services log into this object from
    // its first call.
    active = this;
}

RecordingServices::~RecordingServices() {
    active = nullptr;
}

RecordingServices* RecordingServices::current() {
    return active;
}

// A call {"event_trigger", {5, 16}} prints as "event_trigger(0x5, 0x10)". std::dec puts the stream
// back after each hex argument.
std::ostream& operator<<(std::ostream& out, const ServiceCall& call) {
    out << call.service << "(";
    for (size_t i = 0; i < call.args.size(); ++i) {
        out << (i ? ", " : "") << "0x" << std::hex << call.args[i] << std::dec;
    }
    return out << ")";
}

} // namespace test_support
