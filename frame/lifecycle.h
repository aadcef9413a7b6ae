// The seven lifecycle routines. None holds logic of its own: each hands the gauge's root
// element (and the host's value, where it gives one) to the matching panel service.
#pragma once

#include <cstring>

#include "linkage.h"

// What a gauge hands its lifecycle: its imports, its root (the face), header and mouse list.
struct GaugeBinding {
    ImportTable* imports;
    StaticImageElement* root;
    GaugeHeader* header;
    MouseRect* mouse_list;
};

// The records every gauge module has, declared inside the module's own namespace: the two the
// host finds by their exported names, the gauge header, its element list, the face at the
// root of the tree, and the binding its lifecycle is given.
#define GAUGE_MODULE_RECORDS                                                                       \
    extern ImportTable import_table GAUGE_EXPORTED_AS("ImportTable");                              \
    extern Linkage linkage GAUGE_EXPORTED_AS("Linkage");                                           \
    extern GaugeHeader gauge_header;                                                               \
    extern ElementHeader* const element_list[2];                                                   \
    extern StaticImageElement face;                                                                \
    extern const GaugeBinding binding

// Element-list install leaves the host's per-gauge context in the root's first host dword;
// mouse-list install is given that dword plus 4.
inline uint32_t root_host_context(const StaticImageElement& root) {
    uint32_t context;
    std::memcpy(&context, root.host, sizeof context);
    return context;
}

using GaugeStep = void (*)();

// The frame's own addition to install and kill: none.
inline void no_step() {}

// AfterInstall and BeforeKill let a gauge add its own work at the end of install and the
// start of kill (the click sound); the frame itself adds none.
template <const GaugeBinding& G, GaugeStep AfterInstall = no_step, GaugeStep BeforeKill = no_step>
struct Lifecycle {
    static PanelServices* services() { return current_services(*G.imports); }
    static ElementHeader* root() { return &G.root->header; }

    static void GAUGE_API on_query() {
        services()->element_list_query(G.header->header_elements[0]);
    }
    static void GAUGE_API on_install(uint32_t host_value) {
        services()->element_list_install(root(), host_value);
        services()->mouse_list_install(G.mouse_list, G.header, root_host_context(*G.root) + 4u);
        services()->mouse_list_register(G.mouse_list, G.header);
        AfterInstall();
    }
    static void GAUGE_API on_initialize() { services()->element_list_initialize(root()); }
    static void GAUGE_API on_update() { services()->element_list_update(root()); }
    static void GAUGE_API on_generate(uint32_t host_value) {
        services()->element_list_generate(root(), host_value);
    }
    static void GAUGE_API on_draw() { services()->element_list_draw(root()); }
    static void GAUGE_API on_kill() {
        BeforeKill();
        services()->mouse_list_unregister(G.mouse_list, G.header);
        services()->element_list_kill(root());
    }
};

// A gauge header with the frame's lifecycle routines and the fields every module shares.
template <class L>
constexpr GaugeHeader make_gauge_header(const char* name, ElementHeader* const* elements,
                                        int32_t header_size) {
    return GaugeHeader{HEADER_VERSION,
                       name,
                       elements,
                       L::on_query,
                       L::on_install,
                       L::on_initialize,
                       L::on_update,
                       L::on_generate,
                       L::on_draw,
                       L::on_kill,
                       0,
                       header_size,
                       {}};
}
