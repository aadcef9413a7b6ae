/*
 * Drives one gauge module inside an emulated 32-bit process. It loads the module, offers the panel
 * services the module calls back into, and calls the module's entry point, lifecycle routines,
 * element callbacks and mouse handlers. Construction loads the module and fills the services
 * table. attach then runs the start-up code, reads the gauge header and the element tree, and
 * points the module's ImportTable at that table. Lifecycle, callback and click calls need header_,
 * tree_ and gauge_name_ from attach. Every call into the module goes through call_module, which
 * logs violations and throws ModuleBroke on a fatal one.
 */
#include "host/panel/session.h"

#include <cmath>
#include <iterator>
#include <sstream>

#include "host/panel/records.h"

namespace gaugehost {

namespace {

// The table is larger than the slots the modules use: a module that calls past them meets a
// stop that names the slot, not the memory beyond.
constexpr uint32_t SERVICE_TABLE_SLOTS = 64;
// The reason values a DLL entry point or TLS callback is given for process detach and attach.
constexpr uint32_t DLL_PROCESS_DETACH = 0, DLL_PROCESS_ATTACH = 1;

} // namespace

namespace units {
// Linear in degrees: 90 gives 10001750, 45 gives 5000875, and negative degrees stay negative.
double latitude_from_degrees(double degrees) {
    return degrees * 10001750.0 / 90.0;
}
double longitude_from_degrees(double degrees) {
    // fmod keeps the sign of its argument, so a negative angle is moved into [0, 360): -90 becomes
    // 270, which maps to three quarters of 2^48.
    double d = std::fmod(degrees, 360.0);
    if (d < 0) {
        d += 360.0;
    }
    return d / 360.0 * 281474976710656.0; // 2^48
}
} // namespace units

Session::Session(const std::string& path, const HostOptions& options)
    : Session(read_pe(path), options) {}

Session::Session(PeFile pe, const HostOptions& options) : options_(options) {
    // pe_ must be set before init, which reads it.
    pe_ = std::make_unique<PeFile>(std::move(pe));
    init(options);
}

Session::~Session() = default;

void Session::init(const HostOptions& options) {
    // A library that is no gauge is told so first, before anything about its imports.
    if (pe_->find_export("Linkage") == nullptr) {
        throw BadInput("no Linkage export: not a gauge module");
    }
    // The callback checks the run's deadline, naming what the process is doing, while the process
    // sets itself up.
    process_ = open_module_process(
        *pe_, options, [this](const std::string& doing) { check_deadline(options_, doing); });
    // The services table, the context and the click buffer are allocated before the module is
    // loaded. The module learns the table's address only in read_gauge.
    setup_services();
    context_ = guest().alloc_host(64, 8, "the host's gauge context");
    point_ = guest().alloc_host(8, 4, "the host's click position");
    process_->load();
    module_ = process_->module();
    // Set once, after loading. check_call then compares each call's final control word with the
    // one it had on entry.
    guest().set_x87_control(options.x87_control);
}

const CodeScan& Session::code_scan() const {
    // Built on the first call and cached; every later call returns the same scan.
    if (!code_scan_) {
        // Each executable byte once, however the sections overlap.
        std::vector<CodeRange> ranges = module_.code;
        std::sort(ranges.begin(), ranges.end(),
                  [](const CodeRange& a, const CodeRange& b) { return a.address < b.address; });
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code;
        uint64_t covered = 0;
        // Ranges are sorted by start, and covered marks the end of bytes already taken. For
        // example, [0x1000, 0x1800) and [0x1400, 0x2000) yield 0x1000 to 0x1800 and then 0x1800 to
        // 0x2000.
        for (const CodeRange& r : ranges) {
            const uint64_t from = std::max<uint64_t>(r.address, covered),
                           to = uint64_t(r.address) + r.size;
            // A range wholly inside bytes already covered adds nothing and leaves covered as it
            // was.
            if (from < to) {
                std::vector<uint8_t> bytes(to - from);
                guest().read(uint32_t(from), bytes.data(), uint32_t(to - from));
                code.emplace_back(uint32_t(from), std::move(bytes));
                covered = to;
            }
        }
        code_scan_ = scan_code(code);
    }
    return *code_scan_;
}

double Session::var(uint32_t id) const {
    auto it = vars.find(id);
    // An id with no entry in vars reads as 0.0.
    return it == vars.end() ? 0.0 : it->second;
}

void Session::forget_calls() {
    service_calls_.clear();
    // Clears both the recorded service calls and the process's sound calls.
    process_->forget_sound_calls();
}

void Session::violate(const std::string& message) {
    // A nonfatal violation: the run goes on.
    violations_.add({message, false});
}

// ---- panel services

// The services the host offers, by slot: what each removes from the stack, and its routine.
// Every other slot of the table stops the run, naming the slot.
const Session::PanelService Session::PANEL_SERVICES[12] = {
    {SERVICE_ELEMENT_LIST_QUERY, "element_list_query", 1, &Session::element_list_root},
    {SERVICE_ELEMENT_LIST_INSTALL, "element_list_install", 2, &Session::element_list_install},
    {SERVICE_ELEMENT_LIST_INITIALIZE, "element_list_initialize", 1, &Session::element_list_root},
    {SERVICE_ELEMENT_LIST_UPDATE, "element_list_update", 1, &Session::element_list_root},
    {SERVICE_ELEMENT_LIST_GENERATE, "element_list_generate", 2, &Session::element_list_root},
    {SERVICE_ELEMENT_LIST_DRAW, "element_list_draw", 1, &Session::element_list_root},
    {SERVICE_ELEMENT_LIST_KILL, "element_list_kill", 1, &Session::element_list_root},
    {SERVICE_MOUSE_LIST_INSTALL, "mouse_list_install", 3, &Session::mouse_list_install},
    {SERVICE_MOUSE_LIST_REGISTER, "mouse_list_register", 2, &Session::mouse_list_register},
    {SERVICE_MOUSE_LIST_UNREGISTER, "mouse_list_unregister", 2, &Session::mouse_list_unregister},
    {SERVICE_EVENT_TRIGGER, "event_trigger", 2, &Session::event_trigger},
    {SERVICE_VARIABLE_LOOKUP, "variable_lookup", 1, &Session::variable_lookup},
};

void Session::setup_services() {
    services_ = guest().alloc_host(4 * SERVICE_TABLE_SLOTS, 4, "the panel services table");
    // Every slot first gets a routine that stops the run and names its slot; the provided services
    // then overwrite their own slots.
    for (uint32_t slot = 0; slot < SERVICE_TABLE_SLOTS; ++slot) {
        const std::string message =
            "panel service slot " + std::to_string(slot) + " is not provided";
        guest().write32(services_ + 4 * slot,
                        guest().add_routine(HostRoutine{message, CallConv::Stdcall, 0,
                                                        [message](RoutineCall& c) -> uint32_t {
                                                            c.stop(message);
                                                            return 0;
                                                        }}));
    }
    for (const PanelService& service : PANEL_SERVICES) {
        // Each stub removes 4 bytes per argument, as the table states. It records its name and
        // arguments in service_calls_, runs the service's routine and returns 0 to the module.
        const uint32_t stub = guest().add_routine(
            HostRoutine{service.name, CallConv::Stdcall, uint16_t(4 * service.args),
                        [this, &service](RoutineCall& c) -> uint32_t {
                            ServiceCall call{service.name, {}};
                            for (unsigned i = 0; i < service.args; ++i) {
                                call.args.push_back(c.arg(i));
                            }
                            service_calls_.add(service.name, std::move(call));
                            (this->*service.run)(service, c);
                            return 0;
                        }});
        guest().write32(services_ + 4 * service.slot, stub);
    }
}

// Every element-list service is given the gauge's root element.
void Session::element_list_root(const PanelService& service, RoutineCall& c) {
    // Before any tree is read, the expected root is 0.
    const uint32_t root = tree_.empty() ? 0 : tree_[0].address;
    if (c.arg(0) != root) {
        violate(std::string("contract: ") + service.name + " was given " + hex32(c.arg(0)) +
                ", not the gauge's root element " + hex32(root));
    }
}

void Session::element_list_install(const PanelService& service, RoutineCall& c) {
    // The root is checked first, but the context is written whatever address the module passed.
    element_list_root(service, c);
    // The host's per-gauge context goes into the root's first host dword.
    guest().write32(c.arg(0) + offsetof(GStaticImage, host_context), context_);
}

// Every mouse-list service but unregister is given the gauge's header second.
void Session::check_header_argument(const PanelService& service, RoutineCall& c) {
    if (c.arg(1) != header_) {
        violate(std::string("contract: ") + service.name + " was given header " + hex32(c.arg(1)) +
                ", not the gauge's header " + hex32(header_));
    }
}

void Session::mouse_list_install(const PanelService& service, RoutineCall& c) {
    check_header_argument(service, c);
    // The third argument must be the address four bytes past the host's context, context_ + 4.
    if (c.arg(2) != context_ + 4) {
        violate("contract: mouse_list_install was given " + hex32(c.arg(2)) +
                ", not the root's host dword plus 4 (" + hex32(context_ + 4) + ")");
    }
}

void Session::mouse_list_register(const PanelService& service, RoutineCall& c) {
    check_header_argument(service, c);
    // A mouse list the host cannot read is bad input, which stops the call as such.
    mouse_areas_ = read_mouse_list(guest(), module_, c.arg(0));
    // The address is kept only once its list has been read without error.
    mouse_list_ = c.arg(0);
}

void Session::mouse_list_unregister(const PanelService&, RoutineCall& c) {
    // Any other address is a violation and leaves the current registration as it was.
    if (c.arg(0) == mouse_list_) {
        mouse_list_ = 0;
        mouse_areas_.clear();
    } else {
        violate("contract: mouse_list_unregister was given " + hex32(c.arg(0)) +
                ", which is not the registered mouse list");
    }
}

// The stub has already recorded the call; the service itself does nothing more.
void Session::event_trigger(const PanelService&, RoutineCall&) {}

void Session::variable_lookup(const PanelService&, RoutineCall& c) {
    fill_slot(c.arg(0));
}

void Session::fill_slot(uint32_t slot) {
    // slot points at a module variable record. An id of 0 leaves its value alone; any other id
    // gets var(id) written as a double at VAR_VALUE_OFFSET.
    const uint32_t id = guest().read32(slot);
    if (id != 0) {
        guest().write_f64(slot + VAR_VALUE_OFFSET, var(id));
    }
}

// ---- calls into the module

uint32_t Session::call_module(const std::string& who, uint32_t fn,
                              const std::vector<uint32_t>& args, bool returns_float, double* st0) {
    // Each call is bounded by its budget; the run as a whole by its deadline, checked here
    // between calls, so a run ends at most one call's budget after it.
    check_deadline(options_, "before calling " + who);
    // The call runs within options_.budget; a call that runs past it comes back as
    // StopKind::Budget.
    const CallOutcome outcome = guest().call(fn, args, options_.budget);
    // A host limit ends the run as bad input, before the outcome is checked.
    if (outcome.stop == StopKind::HostLimit) {
        throw BadInput(outcome.message);
    }
    // Every argument is a dword, so a stdcall callee must remove 4 bytes per argument: three
    // arguments, 12 bytes.
    CallExpectation expected{who, uint32_t(4 * args.size()), returns_float};
    std::optional<std::string> fatal;
    // Every violation is logged, but only the first fatal one's message is thrown.
    for (Violation& v : check_call(expected, outcome)) {
        if (v.fatal && !fatal) {
            fatal = v.message;
        }
        violations_.add(std::move(v));
    }
    if (fatal) {
        throw ModuleBroke(*fatal);
    }
    // st0 is optional; only callers that want the float result pass a place for it.
    if (st0 != nullptr) {
        *st0 = outcome.st0;
    }
    return outcome.eax;
}

void Session::attach() {
    const std::string who = "'" + pe_->file_name + "'";
    // The CPU checks run only when a CPU was chosen, and they report violations without stopping
    // the run.
    if (options_.cpu) {
        // The image's own code: the first use of each extension the CPU lacks, and the first
        // instruction no CPU runs.
        for (const ExtensionUse& use : code_scan().uses) {
            if (use.extension->cpu > *options_.cpu) {
                violate("contract: " + who + " has " +
                        beyond_cpu(use.first_mnemonic, use.first_address, *use.extension,
                                   *options_.cpu));
            }
        }
        if (code_scan().invalid_instructions != 0) {
            violate("contract: " + who +
                    " has an instruction no processor runs: " + code_scan().first_invalid);
        }
    }
    // Where Windows runs the start-up code itself, it has done so as it loaded the module.
    const StartUpRoutines start = process_->start_up();
    // TLS callbacks run before the entry point, each with the module base, the attach reason and
    // 0.
    for (uint32_t cb : start.tls_callbacks) {
        call_module(who + " TLS callback (process attach)", cb,
                    {module_.base, DLL_PROCESS_ATTACH, 0}, false);
    }
    // An entry point that returns 0 for process attach fails the attach: a fatal violation and
    // ModuleBroke. attached_ stays false, so a later detach does nothing.
    if (start.entry != 0 && call_module(who + " entry point (process attach)", start.entry,
                                        {module_.base, DLL_PROCESS_ATTACH, 0}, false) == 0) {
        const std::string message = "contract: " + who + " entry point failed process attach";
        violations_.add({message, true});
        throw ModuleBroke(message);
    }
    // Set before the gauge is read, so if read_gauge or read_tree throws BadInput, detach still
    // runs the process detach.
    attached_ = true;
    read_gauge();
    read_tree();
}

void Session::detach() {
    if (!attached_) {
        return;
    }
    // Cleared first, so a second detach does nothing, and neither does a retry after one of the
    // calls below has thrown.
    attached_ = false;
    // Where Windows runs the process detach itself, it does so as the module is unloaded.
    const std::string who = "'" + pe_->file_name + "'";
    const StartUpRoutines start = process_->start_up();
    if (start.entry != 0) {
        // The reverse of attach: the entry point runs before the TLS callbacks.
        call_module(who + " entry point (process detach)", start.entry,
                    {module_.base, DLL_PROCESS_DETACH, 0}, false);
    }
    for (uint32_t cb : start.tls_callbacks) {
        call_module(who + " TLS callback (process detach)", cb,
                    {module_.base, DLL_PROCESS_DETACH, 0}, false);
    }
    process_->finish();
}

Session::EntryCall Session::call_entry(uint32_t reason, uint32_t reserved) {
    EntryCall out;
    // The entry address comes from the PE's entry RVA. With no entry, or a reason outside
    // ENTRY_REASONS, nothing is called and out keeps its defaults.
    const uint32_t entry = pe_->entry_rva != 0 ? module_.base + pe_->entry_rva : 0;
    if (entry == 0 || reason >= std::size(ENTRY_REASONS)) {
        return out;
    }
    // The whole image is copied before and after the call, so whatever the entry point wrote can
    // be found.
    std::vector<uint8_t> before(module_.size), after(module_.size);
    guest().read(module_.base, before.data(), module_.size);
    out.result = call_module("'" + pe_->file_name + "' entry point (" +
                                 std::string(ENTRY_REASONS[reason]) + ")",
                             entry, {module_.base, reason, reserved}, false);
    guest().read(module_.base, after.data(), module_.size);
    // Each run of consecutive changed bytes becomes one write: bytes changed at offsets 4, 5, 6
    // and 9 give (base + 4, 3) and (base + 9, 1).
    for (uint32_t i = 0; i < module_.size;) {
        if (before[i] == after[i]) {
            ++i;
            continue;
        }
        const uint32_t start = i;
        while (i < module_.size && before[i] != after[i]) {
            ++i;
        }
        out.image_writes.emplace_back(module_.base + start, i - start);
    }
    return out;
}

void Session::read_gauge() {
    const PeExport* linkage = pe_->find_export("Linkage");
    if (linkage == nullptr) {
        throw BadInput("no Linkage export: not a gauge module");
    }
    const PeExport* imports = pe_->find_export("ImportTable");
    if (imports == nullptr) {
        throw BadInput("no ImportTable export");
    }
    // The export RVAs are made absolute with the module's base.
    linkage_ = module_.base + linkage->rva;
    import_table_ = module_.base + imports->rva;
    const GaugeFound gauge = gaugehost::read_gauge(guest(), module_, linkage_, import_table_);
    header_ = gauge.header;
    gauge_name_ = gauge.name;
    // The module finds the host's table here from now on.
    guest().write32(import_table_ + offsetof(GImportTable, services), services_);
}

void Session::read_tree() {
    ElementTree tree = read_element_tree(guest(), module_, header_);
    for (const std::string& message : tree.violations) {
        violate(message);
    }
    for (TreeElement& e : tree.elements) {
        if (e.kind == ELEMENT_STRING) {
            // Each string element gets a buffer of char_count + 1 bytes, with room for a NUL;
            // char_count was checked to lie in 0 through MAX_CHAR_COUNT.
            e.text_buffer = guest().alloc_text(uint32_t(e.char_count) + 1);
        }
    }
    tree_ = std::move(tree.elements);
}

// ---- driving the gauge

void Session::call_lifecycle(Lifecycle which, uint32_t value) {
    const LifecycleRoutine& routine = lifecycle_routine(which);
    const std::string name = routine.name;
    // The routine's address is read from the header on every call, so the header's current
    // contents decide what runs.
    const uint32_t fn = guest().read32(header_ + routine.header_offset);
    std::vector<uint32_t> args;
    if (routine.takes_value) {
        args.push_back(value);
    }
    // Only service calls recorded after this index, the ones made during this call, are examined
    // below.
    const size_t first = service_calls_.kept().size();
    call_module("'" + gauge_name_ + "' on_" + name, fn, args, false);
    if (routine.takes_value) {
        // The host's value is handed on unchanged to the matching service.
        for (size_t i = first; i < service_calls_.kept().size(); ++i) {
            const ServiceCall& call = service_calls_.kept()[i];
            // Only the service of the same name that received two arguments is checked, such as
            // element_list_install for on_install.
            if (call.service == "element_list_" + name && call.args.size() == 2 &&
                call.args[1] != value) {
                violate("contract: '" + gauge_name_ + "' on_" + name + " passed " +
                        hex32(call.args[1]) + " to element_list_" + name +
                        ", not the host's value " + hex32(value));
            }
        }
    }
    // installed_ follows install and kill only; other routines leave it unchanged.
    if (which == Lifecycle::Install) {
        installed_ = true;
    } else if (which == Lifecycle::Kill) {
        installed_ = false;
    }
}

void Session::linkage_init() {
    const auto l = guest().view<GLinkage>(linkage_);
    // A null linkage_init is skipped, and so is a null linkage_deinit below.
    if (l.linkage_init != 0) {
        call_module("'" + gauge_name_ + "' linkage_init", l.linkage_init, {}, false);
    }
}

void Session::linkage_deinit() {
    const auto l = guest().view<GLinkage>(linkage_);
    if (l.linkage_deinit != 0) {
        call_module("'" + gauge_name_ + "' linkage_deinit", l.linkage_deinit, {}, false);
    }
}

std::string Session::element_name(const TreeElement& e) const {
    return std::string(element_kind_name(e.kind)) + " '" + gauge_name_ + "' element #" +
           std::to_string(e.index);
}

double Session::run_callback(const TreeElement& e, const char* name, uint32_t fn, uint32_t slot) {
    double result = 0.0;
    // The callback gets the slot's address as its one argument and must leave a float result in
    // ST0.
    call_module(element_name(e) + " " + name, fn, {slot}, true, &result);
    return result;
}

std::vector<ElementResult> Session::run_callbacks() {
    std::vector<ElementResult> results;
    results.reserve(tree_.size());
    for (const TreeElement& e : tree_) {
        ElementResult r;
        r.index = e.index;
        r.kind = e.kind;
        const uint32_t a = e.address;
        // Slots with a variable get its current value before the element's callbacks run.
        auto slot_then_call = [&](const char* name, uint32_t slot, uint32_t callback_field) {
            // The callback pointer is read from the element each frame. The slot is filled whether
            // or not the callback is null; a null callback adds no value.
            const uint32_t fn = guest().read32(a + callback_field);
            fill_slot(a + slot);
            if (fn != 0) {
                r.values.emplace_back(name, run_callback(e, name, fn, a + slot));
            }
        };
        switch (e.kind) {
        case ELEMENT_NEEDLE:
            slot_then_call("value_callback", offsetof(GNeedle, source_var),
                           offsetof(GNeedle, value_callback));
            break;
        case ELEMENT_ICON:
            slot_then_call("value_callback", offsetof(GIcon, source_var),
                           offsetof(GIcon, value_callback));
            break;
        case ELEMENT_SLIDER:
            // A slider's y slot is filled before its x callback runs, so the x callback sees the
            // current y value too.
            fill_slot(a + offsetof(GSlider, y_source_var));
            slot_then_call("x_callback", offsetof(GSlider, x_source_var),
                           offsetof(GSlider, x_callback));
            slot_then_call("y_callback", offsetof(GSlider, y_source_var),
                           offsetof(GSlider, y_callback));
            break;
        case ELEMENT_SPRITE:
            // The y and rotation slots are filled first, so each sprite callback sees all three
            // current values.
            fill_slot(a + offsetof(GSprite, y_source_var));
            fill_slot(a + offsetof(GSprite, rotation_source_var));
            slot_then_call("x_callback", offsetof(GSprite, x_source_var),
                           offsetof(GSprite, x_callback));
            slot_then_call("y_callback", offsetof(GSprite, y_source_var),
                           offsetof(GSprite, y_callback));
            slot_then_call("rotation_callback", offsetof(GSprite, rotation_source_var),
                           offsetof(GSprite, rotation_callback));
            break;
        case ELEMENT_STRING: {
            // All three variable slots of a string are filled before its text callback runs.
            for (uint32_t i = 0; i < 3; ++i) {
                fill_slot(a + uint32_t(offsetof(GString, source_vars) + i * sizeof(GModuleVar)));
            }
            const uint32_t fn = guest().read32(a + offsetof(GString, text_callback));
            const uint32_t size = uint32_t(e.char_count) + 1;
            // Each callback finds its buffer cleared. A store past its end stops the call
            // there: the page after it is not the module's to write.
            const std::vector<uint8_t> fill(size, 0);
            guest().write(e.text_buffer, fill.data(), size);
            // The buffer's address is written into the element on each frame, before its callback
            // runs.
            guest().write32(a + TEXT_BUFFER_OFFSET, e.text_buffer);
            if (fn != 0) {
                double result = 0.0;
                // One 8-byte argument, which the callback must remove.
                call_module(element_name(e) + " text_callback", fn, {0, 0}, true, &result);
                r.values.emplace_back("text_callback", result);
                // Read with size as the limit: text exactly size bytes long means no NUL was
                // found.
                const std::string text = guest().read_cstring(e.text_buffer, size);
                if (text.size() == size) {
                    violate("contract: " + element_name(e) +
                            " text_callback left no NUL within char_count + 1 bytes");
                }
                // The text is cut to char_count characters whether a NUL was found or not.
                r.text = text.substr(0, size - 1);
            }
            break;
        }
        default:
            break;
        }
        // Read after the callbacks, so a callback that sets HIDDEN_BIT in image_flags hides its
        // element in this frame's result.
        r.hidden = (guest().view<GElementHeader>(a).image_flags.get() & HIDDEN_BIT) != 0;
        results.push_back(std::move(r));
    }
    return results;
}

ClickResult Session::click(int x, int y, uint32_t event_flags) {
    ClickResult out;
    for (const MouseArea& area : mouse_areas_) {
        // Only child areas that have a handler and share a flag bit with the event can be clicked.
        // The first such area in list order that holds the point is used.
        if (area.rect_type != MOUSE_CHILD || (area.flags & event_flags) == 0 || area.handler == 0) {
            continue;
        }
        // Right and bottom edges are exclusive: an area at x 10 with width 5 takes x 10 through
        // 14.
        if (x < area.x || y < area.y || x >= area.x + area.w || y >= area.y + area.h) {
            continue;
        }
        // The handler gets the click relative to its area (as the 32-bit value the panel host
        // would pass), and the event.
        guest().write32(point_, static_cast<uint32_t>(x - area.x));
        guest().write32(point_ + 4, static_cast<uint32_t>(y - area.y));
        out.area = area.index;
        // The handler gets the address of the host's point buffer and the event flags.
        out.result = call_module("mouse '" + gauge_name_ + "' area #" + std::to_string(area.index) +
                                     " handler",
                                 area.handler, {point_, event_flags}, false);
        break;
    }
    // When no area is hit, out keeps its defaults and no handler is called.
    return out;
}

} // namespace gaugehost
