/*
 * Reads a gauge module's records out of guest memory and refuses any it cannot use with BadInput.
 * read_gauge checks the Linkage and ImportTable ids and finds the gauge header. read_element_tree
 * walks the NULL-ended element lists depth first through a TreeReader; the reader's ancestor path
 * catches cycles, and its seen set catches an element listed twice. read_mouse_list walks the
 * mouse records to their end record, keeping a stack of parent origins. Each record is checked to
 * lie in the image before it is viewed, and each walk is capped by the MAX_ limits. A record in a
 * section that is not writable is noted as a violation, not thrown.
 */
#include "host/panel/gauge_records.h"

#include <algorithm>
#include <set>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/panel/records.h"

namespace gaugehost {

namespace {

// The sum is taken in 64 bits so it cannot wrap: address 0xFFFFFFF0 with size 0x20 gives
// 0x100000010, past any image end, not 0x10.
bool in_image(const LoadedModule& image, uint32_t address, uint32_t size) {
    return address >= image.base && uint64_t(address) + size <= uint64_t(image.base) + image.size;
}

void require_in_image(const LoadedModule& image, uint32_t address, uint32_t size,
                      const std::string& what) {
    if (!in_image(image, address, size)) {
        throw BadInput(what + " at " + hex32(address) + " lies outside the image");
    }
}

// The host writes its own bytes of a record while the gauge is installed: a record in a
// section that is not writable would fault the panel host at its first write.
void require_writable(const LoadedModule& image, uint32_t address, uint32_t size,
                      const std::string& what, std::vector<std::string>& violations) {
    // The PE section flag that marks a section writable.
    constexpr uint32_t SCN_WRITE = 0x80000000u;
    // Offsets from the image base, compared with section RVAs. Callers check first that the record
    // lies in the image, so the subtraction does not go below zero.
    const uint64_t begin = uint64_t(address) - image.base, end = begin + size;
    for (const PeSection& s : image.pe->sections) {
        // A section's extent is the larger of its virtual and raw sizes. The record must fit
        // wholly inside one writable section; straddling two does not count.
        const uint64_t s_end = uint64_t(s.rva) + std::max(s.virtual_size, s.raw_size);
        if (begin >= s.rva && end <= s_end && (s.characteristics & SCN_WRITE) != 0) {
            return;
        }
    }
    violations.push_back("contract: " + what + " at " + hex32(address) +
                         " is not in a writable section, but the host writes its bytes");
}

// A failure list lies in the image and ends with its (0, 0) record.
void check_failure_list(const Machine& guest, const LoadedModule& image, uint32_t list,
                        const std::string& what) {
    const std::string name = "the failure list of " + what;
    // A list with no end record among its first MAX_FAILURE_RECORDS entries is refused. Each
    // record is bounds-checked before it is viewed, so a list that runs off the image throws at
    // that record instead.
    for (uint32_t i = 0; i < MAX_FAILURE_RECORDS; ++i) {
        const uint32_t at = list + i * uint32_t{sizeof(GFailureRecord)};
        require_in_image(image, at, sizeof(GFailureRecord), name);
        const auto f = guest.view<GFailureRecord>(at);
        if (f.failure_key == 0 && f.failure_action == 0) {
            return;
        }
    }
    throw BadInput(name + " has no end record within " + std::to_string(MAX_FAILURE_RECORDS) +
                   " records");
}

// A NULL-ended list of elements (the roots, or an element's children): each entry in the
// image, at most MAX_CHILDREN of them before the NULL.
template <class Visit>
void for_each_listed(const Machine& guest, const LoadedModule& image, uint32_t list,
                     const std::string& what, Visit visit) {
    // The NULL may stand at index MAX_CHILDREN: 256 elements and then a NULL pass. The cap is
    // tested only after the NULL test, so a 257th non-NULL entry is the one that throws.
    for (uint32_t i = 0;; ++i) {
        const uint32_t at = list + 4 * i;
        require_in_image(image, at, 4, what);
        const uint32_t element = guest.read32(at);
        if (element == 0) {
            return;
        }
        if (i == MAX_CHILDREN) {
            throw BadInput(what + " holds more than " + std::to_string(MAX_CHILDREN) +
                           " elements before its NULL end");
        }
        // visit may call back into for_each_listed for the child's own list, so the recursion goes
        // as deep as the tree.
        visit(element);
    }
}

// Walks the tree depth first, each element before its children.
struct TreeReader {
    const Machine& guest;
    const LoadedModule& image;
    ElementTree tree;
    std::set<uint32_t> seen;
    // Separate from seen: an address already on path means a cycle, while one only in seen means
    // the same element is listed twice.
    std::vector<uint32_t> path; // the ancestors of the element being read

    void visit(uint32_t address, int parent, int depth);
};

void TreeReader::visit(uint32_t address, int parent, int depth) {
    std::vector<TreeElement>& elements = tree.elements;
    const std::string what = "element #" + std::to_string(elements.size());
    // The cycle test runs before the duplicate test, so an element reached again through its own
    // descendants is reported as a cycle.
    if (std::find(path.begin(), path.end(), address) != path.end()) {
        throw BadInput("the element tree has a cycle: " + what + " at " + hex32(address) +
                       " is its own ancestor");
    }
    if (!seen.insert(address).second) {
        throw BadInput("element at " + hex32(address) + " occurs twice in the element tree");
    }
    // Tested before anything is pushed, so the tree never holds more than MAX_ELEMENTS elements.
    if (elements.size() >= MAX_ELEMENTS) {
        throw BadInput("the element tree has more than " + std::to_string(MAX_ELEMENTS) +
                       " elements");
    }
    // Only the header is checked and viewed at first, to learn the kind; the whole record of that
    // kind's size is checked next.
    require_in_image(image, address, sizeof(GElementHeader), what);
    const auto h = guest.view<GElementHeader>(address);
    const int32_t kind = h.element_type.s();
    if (element_size(kind) == 0) {
        throw BadInput("unknown element_type " + std::to_string(kind) + " in " + what + " at " +
                       hex32(address));
    }
    require_in_image(image, address, element_size(kind), what);
    // A record outside a writable section is noted in tree.violations, and the walk goes on.
    require_writable(image, address, element_size(kind), what, tree.violations);
    if (kind == ELEMENT_NEEDLE) {
        const auto n = guest.view<GNeedle>(address);
        // rows is capped before it is multiplied, so bytes is at most 256 × 24 = 6144 and cannot
        // overflow.
        const uint32_t rows = n.nonlinearity_count.get();
        if (rows > MAX_SCALE_ROWS) {
            throw BadInput(what + " has nonlinearity_count " + std::to_string(rows));
        }
        const uint32_t bytes = rows * uint32_t(sizeof(GNonlinearity));
        // A needle with no rows has no scale table to check, whatever its nonlinearity_table
        // holds.
        if (bytes > 0) {
            const std::string table = "the scale table of " + what;
            require_in_image(image, n.nonlinearity_table, bytes, table);
            require_writable(image, n.nonlinearity_table, bytes, table, tree.violations);
        }
    }
    if (h.failure_records != 0) {
        check_failure_list(guest, image, h.failure_records, what);
    }
    TreeElement e;
    e.address = address;
    e.index = int(elements.size());
    e.parent = parent;
    e.depth = depth;
    e.kind = kind;
    if (kind == ELEMENT_STRING) {
        // Read signed, so a value with its top bit set comes out negative and is refused, as is
        // anything above MAX_CHAR_COUNT.
        e.char_count = guest.view<GString>(address).char_count.s();
        if (e.char_count < 0 || e.char_count > MAX_CHAR_COUNT) {
            throw BadInput(what + " has char_count " + std::to_string(e.char_count));
        }
    }
    // Pushed before its children, so its index is fixed for them to name as parent. path holds the
    // address only while its children are read.
    elements.push_back(e);
    path.push_back(address);
    if (h.next_elements != 0) {
        for_each_listed(guest, image, h.next_elements, "the child list of " + what,
                        [&](uint32_t child) { visit(child, e.index, depth + 1); });
    }
    path.pop_back();
}

} // namespace

GaugeFound read_gauge(const Machine& guest, const LoadedModule& image, uint32_t linkage,
                      uint32_t import_table) {
    require_in_image(image, linkage, sizeof(GLinkage), "Linkage");
    require_in_image(image, import_table, sizeof(GImportTable), "ImportTable");
    const auto l = guest.view<GLinkage>(linkage);
    // Both ids are checked before any pointer in either record is followed.
    if (l.linkage_id.get() != uint32_t(LINKAGE_ID)) {
        throw BadInput("linkage_id is " + hex32(l.linkage_id) + ", expected " + hex32(LINKAGE_ID));
    }
    const auto it = guest.view<GImportTable>(import_table);
    if (it.import_id.get() != uint32_t(IMPORT_ID)) {
        throw BadInput("import_id is " + hex32(it.import_id) + ", expected " + hex32(IMPORT_ID));
    }
    GaugeFound found;
    // Only the first entry of gauge_list is used.
    found.header = l.gauge_list[0];
    if (found.header == 0) {
        throw BadInput("Linkage names no gauge header");
    }
    require_in_image(image, found.header, sizeof(GGaugeHeader), "the gauge header");
    const auto h = guest.view<GGaugeHeader>(found.header);
    // Only the name's first byte is checked to lie in the image; read_cstring is given 64 as its
    // length.
    require_in_image(image, h.header_name, 1, "header_name");
    found.name = guest.read_cstring(h.header_name, 64);
    for (const LifecycleRoutine& s : LIFECYCLE) {
        // Each lifecycle routine's address is read from the header at its table offset and must
        // point into the image.
        const uint32_t fn = guest.read32(found.header + s.header_offset);
        require_in_image(image, fn, 1, std::string("on_") + s.name);
    }
    return found;
}

ElementTree read_element_tree(const Machine& guest, const LoadedModule& image, uint32_t header) {
    require_in_image(image, header, sizeof(GGaugeHeader), "the gauge header");
    // Fresh reader with an empty tree, an empty seen set and an empty path.
    TreeReader reader{guest, image, {}, {}, {}};
    // Roots have parent -1 and depth 0; an empty root list leaves the tree empty, which is refused
    // below.
    for_each_listed(guest, image, guest.view<GGaugeHeader>(header).header_elements,
                    "the element list", [&](uint32_t root) { reader.visit(root, -1, 0); });
    if (reader.tree.elements.empty()) {
        throw BadInput("the gauge has no root element");
    }
    return std::move(reader.tree);
}

std::vector<MouseArea> read_mouse_list(const Machine& guest, const LoadedModule& image,
                                       uint32_t list) {
    std::vector<MouseArea> areas;
    // A stack of origins, starting with the gauge's own (0, 0); each open parent pushes its
    // absolute corner, and its end record pops it.
    std::vector<std::pair<int64_t, int64_t>> origins{{0, 0}};
    for (size_t i = 0; i < MAX_MOUSE_RECORDS; ++i) {
        const uint32_t at = list + uint32_t(i * sizeof(GMouseRect));
        // A record that runs past the image ends the loop, and the walk falls through to the
        // no-end-record error.
        if (!in_image(image, at, sizeof(GMouseRect))) {
            break;
        }
        const auto r = guest.view<GMouseRect>(at);
        MouseArea a;
        a.index = int(i);
        a.rect_type = r.rect_type.s();
        a.x = r.box_x.s();
        a.y = r.box_y.s();
        a.w = r.box_w.s();
        a.h = r.box_h.s();
        a.flags = r.mouse_flags;
        a.handler = r.handler;
        a.cursor = r.cursor.s();
        a.help_id = r.help_id.s();
        switch (a.rect_type) {
        // The end record is itself returned, as the last area.
        case MOUSE_LIST_END:
            if (origins.size() > 1) {
                throw BadInput("the mouse list ends with a parent area still open");
            }
            areas.push_back(a);
            return areas;
        // Example: a parent at (10, 20) inside one at (100, 0) becomes (110, 20), and a child at
        // (5, 5) inside it becomes (115, 25).
        case MOUSE_PARENT_START: // a parent's box is relative to the enclosing parent, like a
                                 // child's
            a.x += origins.back().first;
            a.y += origins.back().second;
            origins.emplace_back(a.x, a.y);
            break;
        case MOUSE_CHILD:
            a.x += origins.back().first;
            a.y += origins.back().second;
            break;
        // The closing record's box is kept with its raw values, not made absolute.
        case MOUSE_PARENT_END:
            if (origins.size() <= 1) {
                throw BadInput("mouse list record #" + std::to_string(i) +
                               " closes a parent area that was never opened");
            }
            origins.pop_back();
            break;
        default:
            throw BadInput("mouse list record #" + std::to_string(i) + " has unknown rect_type " +
                           std::to_string(a.rect_type));
        }
        areas.push_back(a);
    }
    // Reached after MAX_MOUSE_RECORDS records with no end record, or when the list runs out of the
    // image first.
    throw BadInput("the mouse list at " + hex32(list) + " has no end record");
}

} // namespace gaugehost
