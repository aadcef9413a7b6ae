// The panel host around one loaded module: it attaches the module, finds its gauge, offers
// the panel services, keeps the simulator variables, drives frames and mouse clicks, and
// checks the contract on every call into the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/base/call_log.h"
#include "host/loader/loader.h"
#include "host/panel/contract.h"
#include "host/panel/gauge_records.h"
#include "host/panel/records.h"
#include "host/pe/pe_file.h"
#include "host/process/module_process.h"

namespace gaugehost {

struct ServiceCall {
    std::string service;
    std::vector<uint32_t> args;
};

struct ElementResult {
    int index = 0;
    int32_t kind = 0;
    bool hidden = false;
    std::vector<std::pair<std::string, double>> values; // callback name -> result
    std::optional<std::string> text;
};

struct ClickResult {
    std::optional<int> area; // the child record whose handler ran
    uint32_t result = 0;
};

// Simulator variable units.
namespace units {
constexpr uint32_t LATITUDE = VAR_LATITUDE, LONGITUDE = VAR_LONGITUDE, HEADING = VAR_HEADING;
double latitude_from_degrees(double degrees);  // 10,001,750 units are 90 degrees
double longitude_from_degrees(double degrees); // 2^48 for 360 degrees eastwards
} // namespace units

class Session {
  public:
    Session(const std::string& path, const HostOptions& options);
    Session(PeFile pe, const HostOptions& options);
    ~Session();

    // Runs the start-up code and finds the gauge (TLS callbacks, entry point for process
    // attach, Linkage, header, element tree). Throws BadInput or ModuleBroke.
    void attach();
    void detach(); // entry point for process detach

    // The library entry routine for one reason, as Windows calls it besides load and unload
    // (a thread starting or ending in the host process). Returns what it returned, and the
    // ranges of the module's image that the call changed.
    struct EntryCall {
        uint32_t result = 0;
        std::vector<std::pair<uint32_t, uint32_t>> image_writes; // address, bytes
    };
    static constexpr const char* ENTRY_REASONS[] = {"process_detach", "process_attach",
                                                    "thread_attach", "thread_detach"};
    EntryCall call_entry(uint32_t reason, uint32_t reserved = 0);

    // The seven lifecycle routines, and the two linkage routines.
    void call_lifecycle(Lifecycle routine, uint32_t value = 0);
    void linkage_init();
    void linkage_deinit();

    // The callbacks of every element, hidden ones included, in tree order: the middle of a
    // frame, which the frame driver runs between update and draw.
    std::vector<ElementResult> run_callbacks();
    ClickResult click(int x, int y, uint32_t event_flags = MOUSE_LEFT_CLICK);

    std::map<uint32_t, double> vars;
    double var(uint32_t id) const;

    // Moves the time limit of HostOptions::deadline: a server gives each request its own.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline,
                      double seconds) {
        options_.deadline = deadline;
        options_.timeout_seconds = seconds;
    }
    const HostOptions& options() const { return options_; }

    const PeFile& pe() const { return *pe_; }
    const LoadedModule& module() const { return module_; }
    // The x87 control word every later call into the module starts with.
    void set_x87_control(uint16_t control) { guest().set_x87_control(control); }
    // The module's process and the machine it runs on, whichever they are.
    ModuleProcess& process() { return *process_; }
    const ModuleProcess& process() const { return *process_; }
    Machine& guest() { return process_->machine(); }
    const Machine& guest() const { return process_->machine(); }
    // The DirectSound calls the module made, on either machine.
    const CallLog<SoundCall>& sound_log() const { return process_->sound_log(); }
    const std::vector<SoundCall>& sound_calls() const { return sound_log().kept(); }
    const std::string& gauge_name() const { return gauge_name_; }
    uint32_t linkage() const { return linkage_; }
    uint32_t import_table() const { return import_table_; }
    uint32_t header() const { return header_; }
    uint32_t services_table() const { return services_; }
    const std::vector<TreeElement>& tree() const { return tree_; }
    uint32_t mouse_list() const { return mouse_list_; }
    const std::vector<MouseArea>& mouse_areas() const { return mouse_areas_; }
    bool installed() const { return installed_; }

    const std::vector<ServiceCall>& service_calls() const { return service_calls_.kept(); }
    const CallLog<ServiceCall>& service_log() const { return service_calls_; }
    // Forgets the service and sound calls logged so far. The logs grow with every call, so a
    // long run forgets what it has reported to keep its memory flat.
    void forget_calls();
    const ViolationLog& violations() const { return violations_; }

    // A linear sweep of the image's executable sections (made on first use).
    const CodeScan& code_scan() const;

    // The panel services, declared in one table: slot, name, 32-bit arguments (which the
    // service removes), routine.
    struct PanelService {
        ServiceSlot slot;
        const char* name;
        unsigned args;
        void (Session::*run)(const PanelService& service, RoutineCall& c);
    };
    static const PanelService PANEL_SERVICES[12];

  private:
    void init(const HostOptions& options);
    void read_gauge();
    void read_tree();
    void setup_services();
    void element_list_root(const PanelService& service, RoutineCall& c);
    void element_list_install(const PanelService& service, RoutineCall& c);
    void check_header_argument(const PanelService& service, RoutineCall& c);
    void mouse_list_install(const PanelService& service, RoutineCall& c);
    void mouse_list_register(const PanelService& service, RoutineCall& c);
    void mouse_list_unregister(const PanelService& service, RoutineCall& c);
    void event_trigger(const PanelService& service, RoutineCall& c);
    void variable_lookup(const PanelService& service, RoutineCall& c);
    // One checked call into the module; returns EAX, or ST0 in *st0 for a callback.
    uint32_t call_module(const std::string& who, uint32_t fn, const std::vector<uint32_t>& args,
                         bool returns_float, double* st0 = nullptr);
    void violate(const std::string& message);
    std::string element_name(const TreeElement& e) const;
    void fill_slot(uint32_t slot);
    double run_callback(const TreeElement& e, const char* name, uint32_t fn, uint32_t slot);

    HostOptions options_;
    std::unique_ptr<PeFile> pe_;
    std::unique_ptr<ModuleProcess> process_;
    LoadedModule module_;
    std::string gauge_name_;
    uint32_t linkage_ = 0, import_table_ = 0, header_ = 0, services_ = 0, context_ = 0;
    uint32_t point_ = 0; // where a click's position is handed to a handler
    std::vector<TreeElement> tree_;
    uint32_t mouse_list_ = 0;
    std::vector<MouseArea> mouse_areas_;
    bool attached_ = false, installed_ = false;
    CallLog<ServiceCall> service_calls_;
    ViolationLog violations_;
    mutable std::optional<CodeScan> code_scan_;
};

} // namespace gaugehost
