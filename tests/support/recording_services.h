// A panel services table that records every call, for driving a gauge's routines natively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/linkage.h"

namespace test_support {

struct ServiceCall {
    std::string service;
    std::vector<uint64_t> args;
    bool operator==(const ServiceCall&) const = default;
};

// The recording table. Only one exists at a time; its services log into it.
class RecordingServices {
  public:
    RecordingServices();
    ~RecordingServices();
    RecordingServices(const RecordingServices&) = delete;
    RecordingServices& operator=(const RecordingServices&) = delete;

    PanelServices table{};
    std::vector<ServiceCall> calls;
    // What element-list install leaves in the root's first host dword, as the host does.
    uint32_t install_context = 0x00ABC000u;
    // Values the variable lookup writes, by variable id.
    double latitude = 0.0, longitude = 0.0, heading = 0.0;

    static RecordingServices* current();
};

uint64_t address_of(const void* p);

std::ostream& operator<<(std::ostream& out, const ServiceCall& call);

} // namespace test_support
