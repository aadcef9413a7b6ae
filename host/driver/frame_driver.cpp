#include "host/driver/frame_driver.h"

namespace gaugehost {

void start_gauge(Session& s, uint32_t install_value) {
    s.attach();
    s.linkage_init();
    s.call_lifecycle("query");
    s.call_lifecycle("install", install_value);
    s.call_lifecycle("initialize");
}

std::vector<ElementResult> run_frame(Session& s) {
    s.call_lifecycle("update");
    std::vector<ElementResult> results = s.frame();
    s.call_lifecycle("draw");
    return results;
}

void stop_gauge(Session& s) {
    if (s.installed()) {
        s.call_lifecycle("kill");
    }
    s.linkage_deinit();
    s.detach();
}

} // namespace gaugehost
