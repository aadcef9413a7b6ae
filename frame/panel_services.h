// The panel host's service table, as the modules call it. The host owns the table; a
// module reaches it through ImportTable.services, read afresh at every use.
#pragma once

#include "elements.h"

GAUGE_RECORDS_BEGIN

using ElementListService = void(GAUGE_API*)(ElementHeader* root);
using ElementListValueService = void(GAUGE_API*)(ElementHeader* root, uint32_t host_value);
using MouseListInstallService = void(GAUGE_API*)(MouseRect* list, GaugeHeader* header,
                                                 uint32_t host_context);
using MouseListService = void(GAUGE_API*)(MouseRect* list, GaugeHeader* header);
using EventTriggerService = void(GAUGE_API*)(uint32_t event, uint32_t value);
using VariableLookupService = void(GAUGE_API*)(ModuleVar* slot);

// Slot n lies at byte offset 4n; only the named slots are used.
struct PanelServices {
    // Twenty-four unused slots ahead of the first named one, so with four-byte pointers
    // element_list_query lands at byte 96.
    void* slots_0_to_23[24];
    // The element-list services take the root ElementHeader of a list; install and generate also
    // pass a host value through.
    ElementListService element_list_query;         // 24
    ElementListValueService element_list_install;  // 25
    ElementListService element_list_initialize;    // 26
    ElementListService element_list_update;        // 27
    ElementListValueService element_list_generate; // 28
    ElementListService element_list_draw;          // 29
    // Unused slots stay as plain pointers only to hold the later services at their numbers;
    // removing one shifts every field after it.
    void* slot_30;                                 // 30
    ElementListService element_list_kill;          // 31
    // The mouse services take a MouseRect list with its GaugeHeader; only installation adds a host
    // context.
    MouseListInstallService mouse_list_install;    // 32
    MouseListService mouse_list_register;          // 33
    MouseListService mouse_list_unregister;        // 34
    void* slot_35;                                 // 35
    EventTriggerService event_trigger;             // 36
    void* slots_37_to_39[3];                       // 37..39
    // Slot 40 is the last, so with four-byte pointers the table spans 41 slots, 164 bytes.
    VariableLookupService variable_lookup;         // 40
};
// Each pin ties a field's byte offset to four times its SERVICE_ number, so renumbering a constant
// or reordering the fields must keep the two in step.
GAUGE_PIN_OFFSET(PanelServices, element_list_query, 4 * SERVICE_ELEMENT_LIST_QUERY);
GAUGE_PIN_OFFSET(PanelServices, element_list_install, 4 * SERVICE_ELEMENT_LIST_INSTALL);
GAUGE_PIN_OFFSET(PanelServices, element_list_initialize, 4 * SERVICE_ELEMENT_LIST_INITIALIZE);
GAUGE_PIN_OFFSET(PanelServices, element_list_update, 4 * SERVICE_ELEMENT_LIST_UPDATE);
GAUGE_PIN_OFFSET(PanelServices, element_list_generate, 4 * SERVICE_ELEMENT_LIST_GENERATE);
GAUGE_PIN_OFFSET(PanelServices, element_list_draw, 4 * SERVICE_ELEMENT_LIST_DRAW);
GAUGE_PIN_OFFSET(PanelServices, element_list_kill, 4 * SERVICE_ELEMENT_LIST_KILL);
GAUGE_PIN_OFFSET(PanelServices, mouse_list_install, 4 * SERVICE_MOUSE_LIST_INSTALL);
GAUGE_PIN_OFFSET(PanelServices, mouse_list_register, 4 * SERVICE_MOUSE_LIST_REGISTER);
GAUGE_PIN_OFFSET(PanelServices, mouse_list_unregister, 4 * SERVICE_MOUSE_LIST_UNREGISTER);
GAUGE_PIN_OFFSET(PanelServices, event_trigger, 4 * SERVICE_EVENT_TRIGGER);
GAUGE_PIN_OFFSET(PanelServices, variable_lookup, 4 * SERVICE_VARIABLE_LOOKUP);
// The whole size is tied to SERVICE_SLOT_COUNT slots as well.
GAUGE_PIN_SIZE(PanelServices, 4 * SERVICE_SLOT_COUNT);

GAUGE_RECORDS_END
