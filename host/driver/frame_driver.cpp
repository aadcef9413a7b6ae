/*
 * Implements the gauge protocol as fixed sequences of Session calls. Each function only orders
 * calls and passes values through, keeping no state of its own, so every caller drives the module
 * in the same order.
 */
#include "host/driver/frame_driver.h"

namespace gaugehost {

void start_gauge(Session& s, uint32_t install_value) {
    s.attach();
    s.linkage_init();
    s.call_lifecycle(Lifecycle::Query);
    s.call_lifecycle(Lifecycle::Install, install_value);
    s.call_lifecycle(Lifecycle::Initialize);
}

std::vector<ElementResult> run_frame(Session& s) {
    s.call_lifecycle(Lifecycle::Update);
    std::vector<ElementResult> results = s.run_callbacks();
    s.call_lifecycle(Lifecycle::Draw);
    return results;
}

ClickResult click_gauge(Session& s, int x, int y) {
    return s.click(x, y);
}

void generate_gauge(Session& s, uint32_t value) {
    s.call_lifecycle(Lifecycle::Generate, value);
}

void stop_gauge(Session& s) {
    // When installed() is false, Kill is skipped, but linkage_deinit and detach still run.
    if (s.installed()) {
        s.call_lifecycle(Lifecycle::Kill);
    }
    s.linkage_deinit();
    s.detach();
}

} // namespace gaugehost
