// The reader of a gauge's records on its own: records written by hand into a bare machine,
// with no module file loaded and no module code run.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host/panel/gauge_records.h"
#include "host/panel/records.h"

namespace {

using namespace gaugehost;

// BASE is 0x10000000, as the expected messages show: the scale table set to BASE is reported "at
// 0x10000000", and BASE + SIZE - 16 is reported as 0x1003FFF0. The image therefore ends at
// 0x10040000.
constexpr uint32_t BASE = layout::IMAGE_BASE_ALT, SIZE = 0x40000;
// BASE + READ_ONLY is also a handy address inside the image. Every lifecycle routine and the first
// mouse handler point there, so the reader's "outside the image" checks pass for them.
constexpr uint32_t READ_ONLY = 0x1000; // the image's first page: a section the host may not write
// These are the PE section flags for readable and writable memory. The reader goes by them, not by
// the emulator's page protection, when it decides what the host may write.
constexpr uint32_t SCN_READ = 0x40000000u, SCN_WRITE = 0x80000000u;

// An image of records in guest memory, laid out one after the other from its second page.
struct Records {
    // The emulated memory that the records are written into and that the reader reads back.
    Guest guest;
    PeFile pe;
    // Ties the base and size to the section table in pe. The reader needs this to tell "outside
    // the image" from "inside but read-only".
    LoadedModule image;
    // A bump cursor for take(). It starts at the writable .data section, so records built here are
    // never themselves in the read-only page.
    uint32_t next = BASE + READ_ONLY;

    Records() {
        // The whole image is mapped read/write in the emulator so the test can write anywhere.
        // Read-only exists only in the section table below.
        guest.map(BASE, SIZE, UC_PROT_READ | UC_PROT_WRITE);
        pe.sections = {{".rdata", 0, READ_ONLY, 0, READ_ONLY, SCN_READ},
                       {".data", READ_ONLY, SIZE - READ_ONLY, 0, 0, SCN_READ | SCN_WRITE}};
        image.base = BASE;
        image.size = SIZE;
        // This points at this object's own pe member, so a Records must be used where it was built
        // and never copied or moved.
        image.pe = &pe;
    }
    // Hands out space in order and never reclaims it; each size is rounded up to whole words. For
    // example, with next at 0x10001000, take(5) returns 0x10001000 and moves next to 0x10001008.
    uint32_t take(uint32_t bytes) {
        const uint32_t at = next;
        next += (bytes + 3) & ~3u;
        return at;
    }
    void set(uint32_t at, uint32_t value) { guest.write32(at, value); }
    // Lays the values out as consecutive 32-bit words and returns the first word's address. An
    // empty vector takes no space.
    uint32_t words(const std::vector<uint32_t>& values) {
        const uint32_t at = take(uint32_t(4 * values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            set(at + uint32_t(4 * i), values[i]);
        }
        return at;
    }
    // An element of the kind, and its children as a NULL-ended list.
    uint32_t element(int32_t kind, std::vector<uint32_t> children = {}) {
        // The size depends on the kind, so kind-specific fields such as a needle's
        // nonlinearity_table fall inside the space taken.
        const uint32_t at = take(element_size(kind));
        set(at + offsetof(GElementHeader, element_type), uint32_t(kind));
        // With no children, next_elements is left unwritten. The caller's vector is a copy, so the
        // pushed 0 terminator never reaches the caller.
        if (!children.empty()) {
            children.push_back(0);
            set(at + offsetof(GElementHeader, next_elements), words(children));
        }
        return at;
    }
    // A gauge header naming its roots, with every lifecycle routine in the image.
    uint32_t header(std::vector<uint32_t> roots) {
        const uint32_t at = take(sizeof(GGaugeHeader));
        // The roots list is NULL-ended, like a child list.
        roots.push_back(0);
        set(at + offsetof(GGaugeHeader, header_elements), words(roots));
        // "dial" with its NUL is 5 bytes, in an 8-byte slot so the next record stays word-aligned.
        const uint32_t name = take(8);
        guest.write(name, "dial", 5);
        set(at + offsetof(GGaugeHeader, header_name), name);
        // Every routine gets the same address inside the image, so only a case that overwrites one
        // of them, such as on_kill, trips the check.
        for (const LifecycleRoutine& r : LIFECYCLE) {
            set(at + r.header_offset, BASE + READ_ONLY);
        }
        return at;
    }
    // The linkage (first) and import table (second) of a gauge with this header.
    std::pair<uint32_t, uint32_t> linkage(uint32_t header) {
        // The two IDs written here are what the reader checks first. The import_id case overwrites
        // the second one to make it fail.
        const uint32_t l = take(sizeof(GLinkage)), imports = take(sizeof(GImportTable));
        set(l, LINKAGE_ID);
        set(l + offsetof(GLinkage, gauge_list), header);
        set(imports, IMPORT_ID);
        return {l, imports};
    }
    // Mouse records of {rect_type, x, y, w, h}.
    uint32_t mouse(const std::vector<std::vector<int32_t>>& rects) {
        // Each inner vector fills fields from the start of its record, one word per field. A
        // shorter vector such as {MOUSE_PARENT_END} leaves the rest of its record unwritten.
        // Negative values are stored as two's complement, so -3 is stored as 0xFFFFFFFD.
        const uint32_t at = take(uint32_t(rects.size() * sizeof(GMouseRect)));
        for (size_t i = 0; i < rects.size(); ++i) {
            for (size_t f = 0; f < rects[i].size(); ++f) {
                set(at + uint32_t(i * sizeof(GMouseRect) + 4 * f), uint32_t(rects[i][f]));
            }
        }
        return at;
    }

    GaugeFound gauge(std::pair<uint32_t, uint32_t> l) {
        // Reads with the linkage as the first address and the import table as the second, in the
        // order linkage() returns them.
        return read_gauge(guest, image, l.first, l.second);
    }
    ElementTree tree(uint32_t header) { return read_element_tree(guest, image, header); }
    std::vector<MouseArea> areas(uint32_t list) { return read_mouse_list(guest, image, list); }
};

TEST(GaugeRecords, ReadsTheGaugeItsTreeAndItsMouseList) {
    Records r;
    // Two roots; a needle with a child of its own and a scale table the host may not write.
    const uint32_t icon = r.element(ELEMENT_ICON);
    const uint32_t needle = r.element(ELEMENT_NEEDLE, {icon});
    // The table points at BASE, inside the read-only .rdata page. The reader records a violation
    // for this rather than refusing the tree.
    r.set(needle + offsetof(GNeedle, nonlinearity_table), BASE);
    r.set(needle + offsetof(GNeedle, nonlinearity_count), 3);
    const uint32_t text = r.element(ELEMENT_STRING);
    r.set(text + offsetof(GString, char_count), 12);
    const uint32_t face = r.element(ELEMENT_STATIC_IMAGE, {needle, text});
    const uint32_t slider = r.element(ELEMENT_SLIDER);
    // The roots are face and slider. The needle, the icon and the text are reached only as
    // children.
    const uint32_t header = r.header({face, slider});

    const GaugeFound found = r.gauge(r.linkage(header));
    EXPECT_EQ(found.header, header);
    EXPECT_EQ(found.name, "dial");

    const ElementTree tree = r.tree(header);
    using Row = std::tuple<uint32_t, int32_t, int, int>; // address, kind, parent, depth
    std::vector<Row> rows;
    // Indexes follow a depth-first walk that visits each parent before its children. face is #0,
    // needle #1, icon #2, text returns to face as parent #0, and slider is a second root with
    // parent -1.
    for (size_t i = 0; i < tree.elements.size(); ++i) {
        const TreeElement& e = tree.elements[i];
        EXPECT_EQ(e.index, int(i));
        rows.emplace_back(e.address, e.kind, e.parent, e.depth);
    }
    EXPECT_EQ(rows, (std::vector<Row>{{face, ELEMENT_STATIC_IMAGE, -1, 0},
                                      {needle, ELEMENT_NEEDLE, 0, 1},
                                      {icon, ELEMENT_ICON, 1, 2},
                                      {text, ELEMENT_STRING, 0, 1},
                                      {slider, ELEMENT_SLIDER, -1, 0}}));
    // Element #3 is the text element, which carries the char_count of 12 set above.
    EXPECT_EQ(tree.elements[3].char_count, 12);
    EXPECT_EQ(tree.elements[3].text_buffer, 0u) << "the reader allocates nothing";
    // Element #1 is the needle, whose table is at BASE.
    EXPECT_EQ(tree.violations,
              std::vector<std::string>{"contract: the scale table of element #1 at 0x10000000 is "
                                       "not in a writable section, but the host writes its bytes"});

    // Nested parents near the top of the 32-bit range: every box is made absolute, exactly.
    const uint32_t list = r.mouse({{MOUSE_PARENT_START, 0x7FFFFFF0, 10, 100, 100},
                                   {MOUSE_CHILD, 0x10, 5, 4, 4},
                                   {MOUSE_PARENT_START, 0x20, 1, 50, 50},
                                   {MOUSE_CHILD, 2, -3, 4, 4},
                                   {MOUSE_PARENT_END},
                                   {MOUSE_PARENT_END},
                                   {MOUSE_CHILD, 3, 4, 5, 6},
                                   {MOUSE_LIST_END}});
    // The handler is set on record #1, the first child, which is the record checked for it below.
    r.set(list + sizeof(GMouseRect) + offsetof(GMouseRect, handler), BASE + READ_ONLY);
    const std::vector<MouseArea> areas = r.areas(list);
    using Box = std::tuple<int32_t, int64_t, int64_t, int64_t, int64_t>;
    std::vector<Box> boxes;
    for (const MouseArea& a : areas) {
        boxes.emplace_back(a.rect_type, a.x, a.y, a.w, a.h);
    }
    EXPECT_EQ(boxes, (std::vector<Box>{{MOUSE_PARENT_START, 0x7FFFFFF0, 10, 100, 100},
                                       {MOUSE_CHILD, 0x80000000, 15, 4, 4},
                                       {MOUSE_PARENT_START, 0x80000010, 11, 50, 50},
                                       {MOUSE_CHILD, 0x80000012, 8, 4, 4},
                                       {MOUSE_PARENT_END, 0, 0, 0, 0},
                                       {MOUSE_PARENT_END, 0, 0, 0, 0},
                                       {MOUSE_CHILD, 3, 4, 5, 6},
                                       {MOUSE_LIST_END, 0, 0, 0, 0}}));
    EXPECT_EQ(areas[1].handler, BASE + READ_ONLY);
    // index is the record's position in the list, end records included.
    EXPECT_EQ(areas[7].index, 7);
}

TEST(GaugeRecords, RefusesRecordsItCannotUseByName) {
    const struct {
        const char* name;
        std::function<void(Records&)> read;
        const char* message;
    } cases[] = {
        // The linkage and the gauge header.
        {"import_id",
         [](Records& r) {
             auto l = r.linkage(r.header({r.element(ELEMENT_STATIC_IMAGE)}));
             // The message expects 0x0000000F, so 0x10 is one off from the ID that linkage()
             // wrote.
             r.set(l.second, 0x10);
             r.gauge(l);
         },
         "import_id is 0x00000010, expected 0x0000000F"},
        {"no gauge header", [](Records& r) { r.gauge(r.linkage(0)); },
         "Linkage names no gauge header"},
        {"lifecycle routine outside",
         [](Records& r) {
             const uint32_t h = r.header({r.element(ELEMENT_STATIC_IMAGE)});
             r.set(h + offsetof(GGaugeHeader, on_kill), 0);
             r.gauge(r.linkage(h));
         },
         "on_kill at 0x00000000 lies outside the image"},
        {"linkage cut by the image end",
         [](Records& r) {
             // Starts 16 bytes before the image end, too close for a whole linkage to fit.
             r.gauge({BASE + SIZE - 16, BASE});
         },
         "Linkage at 0x1003FFF0 lies outside the image"},
        // The element tree.
        {"header outside", [](Records& r) { r.tree(0x20); },
         "the gauge header at 0x00000020 lies outside the image"},
        {"element list outside",
         [](Records& r) {
             const uint32_t h = r.header({});
             r.set(h + offsetof(GGaugeHeader, header_elements), 0);
             r.tree(h);
         },
         "the element list at 0x00000000 lies outside the image"},
        {"no root", [](Records& r) { r.tree(r.header({})); }, "the gauge has no root element"},
        {"root outside", [](Records& r) { r.tree(r.header({0x10})); },
         "element #0 at 0x00000010 lies outside the image"},
        {"needle cut by the image end",
         [](Records& r) {
             // sizeof(GElementHeader) is 0x3C here, as 0x10040000 - 0x3C = 0x1003FFC4 in the
             // message. The header fits, but a needle's larger record runs past the end.
             const uint32_t at = BASE + SIZE - sizeof(GElementHeader);
             r.set(at, ELEMENT_NEEDLE);
             r.tree(r.header({at}));
         },
         "element #0 at 0x1003FFC4 lies outside the image"},
        {"cycle back to the root",
         [](Records& r) {
             // The leaf's child entry 0x10 is a placeholder. The write below replaces it with the
             // root, closing root, slider, leaf, root. The walk meets the root again as element
             // #3.
             const uint32_t leaf = r.element(ELEMENT_ICON, {0x10});
             const uint32_t root =
                 r.element(ELEMENT_STATIC_IMAGE, {r.element(ELEMENT_SLIDER, {leaf})});
             r.set(r.guest.read32(leaf + offsetof(GElementHeader, next_elements)), root);
             r.tree(r.header({root}));
         },
         "the element tree has a cycle: element #3 at"},
        {"child shared by two parents",
         [](Records& r) {
             const uint32_t shared = r.element(ELEMENT_ICON);
             // shared is reached as element #2 under the slider and again as #3 under the root, so
             // only its second visit is refused.
             r.tree(r.header(
                 {r.element(ELEMENT_STATIC_IMAGE, {r.element(ELEMENT_SLIDER, {shared}), shared})}));
         },
         "occurs twice in the element tree"},
        {"too deep",
         [](Records& r) {
             uint32_t top = r.element(ELEMENT_STATIC_IMAGE);
             // Builds a single chain of MAX_ELEMENTS + 1 elements, one above the limit that the
             // message reports as 1024.
             for (size_t i = 0; i < MAX_ELEMENTS; ++i) {
                 top = r.element(ELEMENT_STATIC_IMAGE, {top});
             }
             r.tree(r.header({top}));
         },
         "the element tree has more than 1024 elements"},
        {"child list too long",
         [](Records& r) {
             std::vector<uint32_t> children; // one more than a list may hold before its end
             // The list holds MAX_CHILDREN + 1 entries before its 0 terminator.
             for (size_t i = 0; i <= MAX_CHILDREN; ++i) {
                 children.push_back(r.element(ELEMENT_STATIC_IMAGE));
             }
             const uint32_t root = r.element(ELEMENT_STATIC_IMAGE, children);
             r.tree(r.header({root}));
         },
         "the child list of element #0 holds more than 256 elements before its NULL end"},
        // Roots are held to the same limit as children: none is dropped unread.
        {"element list too long",
         [](Records& r) {
             std::vector<uint32_t> roots;
             for (size_t i = 0; i <= MAX_CHILDREN; ++i) {
                 roots.push_back(r.element(ELEMENT_STATIC_IMAGE));
             }
             r.tree(r.header(roots));
         },
         "the element list holds more than 256 elements before its NULL end"},
        {"scale table too long",
         [](Records& r) {
             const uint32_t needle = r.element(ELEMENT_NEEDLE);
             // MAX_SCALE_ROWS + 1 appears as 257 in the message.
             r.set(needle + offsetof(GNeedle, nonlinearity_count), MAX_SCALE_ROWS + 1);
             r.tree(r.header({needle}));
         },
         "element #0 has nonlinearity_count 257"},
        {"scale table outside",
         [](Records& r) {
             const uint32_t needle = r.element(ELEMENT_NEEDLE);
             r.set(needle + offsetof(GNeedle, nonlinearity_table), 0x10);
             r.set(needle + offsetof(GNeedle, nonlinearity_count), 2);
             r.tree(r.header({needle}));
         },
         "the scale table of element #0 at 0x00000010 lies outside the image"},
        {"negative char_count",
         [](Records& r) {
             const uint32_t text = r.element(ELEMENT_STRING);
             // char_count is read as signed, so 0xFFFFFFFF is -1.
             r.set(text + offsetof(GString, char_count), 0xFFFFFFFFu);
             r.tree(r.header({text}));
         },
         "element #0 has char_count -1"},
        {"failure list with no end",
         [](Records& r) {
             const uint32_t face = r.element(ELEMENT_STATIC_IMAGE);
             // Every word is 1, so no end record appears in twice the record limit. The reader
             // must give up at the limit rather than read on.
             r.set(face + offsetof(GElementHeader, failure_records),
                   r.words(std::vector<uint32_t>(2 * MAX_FAILURE_RECORDS, 1)));
             r.tree(r.header({face}));
         },
         "the failure list of element #0 has no end record within 64 records"},
        // The mouse list.
        {"mouse list with no end record",
         [](Records& r) {
             // Every record is a child, so the list reaches MAX_MOUSE_RECORDS with no end record.
             r.areas(r.mouse(std::vector<std::vector<int32_t>>(MAX_MOUSE_RECORDS, {MOUSE_CHILD})));
         },
         "has no end record"},
        {"mouse list outside", [](Records& r) { r.areas(0x10); },
         "the mouse list at 0x00000010 has no end record"},
        {"parent still open",
         [](Records& r) {
             r.areas(r.mouse({{MOUSE_PARENT_START}, {MOUSE_CHILD}, {MOUSE_LIST_END}}));
         },
         "the mouse list ends with a parent area still open"},
        {"unknown rect_type",
         [](Records& r) {
             // Record #0 is valid; the unknown type is caught on record #1.
             r.areas(r.mouse({{MOUSE_CHILD}, {7}}));
         },
         "mouse list record #1 has unknown rect_type 7"},
    };
    for (const auto& c : cases) {
        // Each case gets fresh memory, so the records one case builds never affect another case.
        Records r;
        try {
            c.read(r);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const BadInput& e) {
            // Messages are matched as substrings, so cases such as the cycle one check only a
            // prefix that does not depend on addresses.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

} // namespace
