// The gauge's records as the host reads them out of guest memory: the linkage with its
// gauge header, the element tree and the mouse list. Reading runs no module code and changes
// nothing in the guest. Every record is checked to lie in the image before it is read, and a
// record the host cannot use is refused with BadInput naming it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/loader/loader.h"
#include "host/machine/machine.h"

namespace gaugehost {

// One element of the gauge's tree, in tree order (the root is #0).
struct TreeElement {
    uint32_t address = 0;
    int index = 0;
    int parent = -1;
    int depth = 0;
    int32_t kind = 0;
    uint32_t text_buffer = 0; // host buffer of a string element (given once the tree is read)
    int32_t char_count = 0;
};

struct MouseArea {
    int index = 0; // record number in the list
    int32_t rect_type = 0;
    // Gauge pixels (children: made absolute). Wider than the records' 32-bit fields, so that
    // any box and any sum of nested origins is exact.
    int64_t x = 0, y = 0, w = 0, h = 0;
    uint32_t flags = 0;
    uint32_t handler = 0;
    int32_t cursor = 0, help_id = 0;
};

// How far the reader follows a module's records before it calls them unusable: far beyond
// what a gauge needs, near enough that a malformed module cannot make the host run away.
constexpr size_t MAX_ELEMENTS = 1024;
constexpr uint32_t MAX_CHILDREN = 256; // of a list of roots or children
constexpr size_t MAX_MOUSE_RECORDS = 256;
constexpr uint32_t MAX_SCALE_ROWS = 256;
constexpr uint32_t MAX_FAILURE_RECORDS = 64;
constexpr int32_t MAX_CHAR_COUNT = 1024;

struct GaugeFound {
    uint32_t header = 0; // the gauge header the linkage names
    std::string name;    // its header_name
};

// The Linkage and ImportTable records at their addresses: their ids, the gauge header the
// linkage names, its name, and that each of its lifecycle routines lies in the image.
GaugeFound read_gauge(const Machine& guest, const LoadedModule& image, uint32_t linkage,
                      uint32_t import_table);

struct ElementTree {
    std::vector<TreeElement> elements; // in tree order
    // Records the host writes while the gauge is installed that lie in no writable section:
    // contract violations the run can be driven past.
    std::vector<std::string> violations;
};

// The element tree under the gauge header: each element once, none its own ancestor, each
// of a known kind and within the image with its scale table, failure list and child list.
ElementTree read_element_tree(const Machine& guest, const LoadedModule& image, uint32_t header);

// A mouse list up to and including its end record, boxes made absolute; parents must nest.
std::vector<MouseArea> read_mouse_list(const Machine& guest, const LoadedModule& image,
                                       uint32_t list);

} // namespace gaugehost
