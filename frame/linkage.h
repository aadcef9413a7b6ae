// The two exported records through which host and module find each other, and the gauge
// header that names the seven lifecycle routines.
#pragma once

#include "panel_services.h"

GAUGE_RECORDS_BEGIN

using LinkageRoutine = void(GAUGE_API*)();
using LifecycleRoutine = void(GAUGE_API*)();
using LifecycleValueRoutine = void(GAUGE_API*)(uint32_t host_value);

struct Linkage {
    int32_t linkage_id;
    LinkageRoutine linkage_init;
    LinkageRoutine linkage_deinit;
    int32_t linkage_spare[3];
    GaugeHeader* gauge_list[2]; // the module's one header, then 0
};
GAUGE_PIN_OFFSET(Linkage, linkage_init, 4);
GAUGE_PIN_OFFSET(Linkage, linkage_deinit, 8);
GAUGE_PIN_OFFSET(Linkage, linkage_spare, 12);
GAUGE_PIN_OFFSET(Linkage, gauge_list, 24);
GAUGE_PIN_SIZE(Linkage, 32);

struct ImportTable {
    int32_t import_id;
    PanelServices* services; // written by the host before it calls into the module
    int32_t import_spare[2];
};
GAUGE_PIN_OFFSET(ImportTable, services, 4);
GAUGE_PIN_OFFSET(ImportTable, import_spare, 8);
GAUGE_PIN_SIZE(ImportTable, 16);

struct GaugeHeader {
    int32_t header_version;
    const char* header_name;
    ElementHeader* const* header_elements;
    LifecycleRoutine on_query;
    LifecycleValueRoutine on_install;
    LifecycleRoutine on_initialize;
    LifecycleRoutine on_update;
    LifecycleValueRoutine on_generate;
    LifecycleRoutine on_draw;
    LifecycleRoutine on_kill;
    int32_t header_spare;
    int32_t header_size;
    int32_t header_tail[10];
};
GAUGE_PIN_OFFSET(GaugeHeader, header_name, 4);
GAUGE_PIN_OFFSET(GaugeHeader, header_elements, 8);
GAUGE_PIN_OFFSET(GaugeHeader, on_query, 12);
GAUGE_PIN_OFFSET(GaugeHeader, on_install, 16);
GAUGE_PIN_OFFSET(GaugeHeader, on_initialize, 20);
GAUGE_PIN_OFFSET(GaugeHeader, on_update, 24);
GAUGE_PIN_OFFSET(GaugeHeader, on_generate, 28);
GAUGE_PIN_OFFSET(GaugeHeader, on_draw, 32);
GAUGE_PIN_OFFSET(GaugeHeader, on_kill, 36);
GAUGE_PIN_OFFSET(GaugeHeader, header_spare, 40);
GAUGE_PIN_OFFSET(GaugeHeader, header_size, 44);
GAUGE_PIN_OFFSET(GaugeHeader, header_tail, 48);
GAUGE_PIN_SIZE(GaugeHeader, 88);

GAUGE_RECORDS_END

// The services table as the host left it, read afresh: the host may move it between calls.
inline PanelServices* current_services(const ImportTable& imports) {
    return *static_cast<PanelServices* const volatile*>(&imports.services);
}

// linkage_init and linkage_deinit: no argument, no effect.
void GAUGE_API linkage_nothing();
