/*
 * Turns the session's element tree and the last frame's callback results into a render scene,
 * draws it, and answers questions about the gauge's size and about clicks. capture_scene decodes
 * the module's bitmap resources and walks the tree from element 0, reading each element's fields
 * from guest memory by its kind. draw_gauge renders that scene and enlarges it, and draw_areas
 * lays the mouse child areas over the result. gauge_size takes the size of the first element's
 * bitmap, which describe_click uses to tell a click outside the gauge from one that hit no area.
 */
#include "host/commands/picture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/panel/records.h"

namespace gaugehost {

namespace {

// The resource type number for bitmaps in a PE resource table.
constexpr uint32_t RT_BITMAP = 2;

// The result a callback gave in the frame, or the value its slot holds.
double value_of(const Session& s, const ElementResult* result, const char* callback,
                uint32_t slot) {
    // A callback's result from the frame is looked up by callback name. Where the element had no
    // result, or none under that name, the value is read from the module variable record at slot
    // in guest memory.
    if (result != nullptr) {
        for (const auto& [name, value] : result->values) {
            if (name == callback) {
                return value;
            }
        }
    }
    return s.guest().view<GModuleVar>(slot).var_value.get();
}

render::SceneElement capture(const Session& s, const TreeElement& e, const ElementResult* r) {
    const Machine& g = s.guest();
    const auto h = g.view<GElementHeader>(e.address);
    render::SceneElement out;
    out.type = h.element_type.s();
    out.resource_id = h.resource_id.s();
    out.position_x = h.position_x.s();
    out.position_y = h.position_y.s();
    out.offset_x = h.offset_x.s();
    out.offset_y = h.offset_y.s();
    out.image_flags = h.image_flags.get();
    const uint32_t a = e.address;
    switch (e.kind) {
    case ELEMENT_NEEDLE: {
        const auto n = g.view<GNeedle>(a);
        out.value = value_of(s, r, "value_callback", a + offsetof(GNeedle, source_var));
        // The row count comes from the module and is capped at 256, so a corrupt count cannot
        // drive an unbounded read; row i is read at the table's base plus i times the row size.
        const uint32_t rows = std::min<uint32_t>(n.nonlinearity_count.get(), 256);
        for (uint32_t i = 0; i < rows; ++i) {
            const auto row = g.view<GNonlinearity>(n.nonlinearity_table.get() +
                                                   i * uint32_t{sizeof(GNonlinearity)});
            out.scale.push_back({row.point_x.s(), row.point_y.s(), row.value.get()});
        }
        break;
    }
    case ELEMENT_SLIDER: {
        const auto sl = g.view<GSlider>(a);
        out.x_value = value_of(s, r, "x_callback", a + offsetof(GSlider, x_source_var));
        out.y_value = value_of(s, r, "y_callback", a + offsetof(GSlider, y_source_var));
        out.x_scale = sl.x_scale.get();
        out.y_scale = sl.y_scale.get();
        break;
    }
    case ELEMENT_ICON:
        out.value = value_of(s, r, "value_callback", a + offsetof(GIcon, source_var));
        out.picture_count = g.view<GIcon>(a).picture_count.s();
        break;
    case ELEMENT_SPRITE: {
        const auto sp = g.view<GSprite>(a);
        out.rotation =
            value_of(s, r, "rotation_callback", a + offsetof(GSprite, rotation_source_var));
        out.x_value = value_of(s, r, "x_callback", a + offsetof(GSprite, x_source_var));
        out.y_value = value_of(s, r, "y_callback", a + offsetof(GSprite, y_source_var));
        out.x_scale = sp.x_scale.get();
        out.y_scale = sp.y_scale.get();
        out.rotation_scale = sp.rotation_scale.get();
        out.texture_scale_x = sp.texture_scale_x.get();
        out.texture_scale_y = sp.texture_scale_y.get();
        break;
    }
    case ELEMENT_STRING: {
        const auto st = g.view<GString>(a);
        out.text = r != nullptr && r->text ? *r->text : std::string();
        out.box_width = st.box_width.s();
        out.box_height = st.box_height.s();
        out.fore_colour = st.fore_colour.get();
        out.back_colour = st.back_colour.get();
        // The font name is a fixed-size field that may have no terminator, so strnlen stops at the
        // field's size.
        out.font_name.assign(st.font_name, strnlen(st.font_name, sizeof st.font_name));
        out.draw_text_flags = st.draw_text_flags.get();
        out.char_count = st.char_count.s();
        break;
    }
    default:
        break;
    }
    return out;
}

// Builds element i and, below it, every element whose parent it is (the tree is in order).
render::SceneElement build(const Session& s, const std::vector<ElementResult>& results, size_t i) {
    const auto& tree = s.tree();
    const ElementResult* r = nullptr;
    // The whole results list is scanned and the last match kept, so an index that appears twice
    // takes its later result.
    for (const auto& result : results) {
        if (result.index == tree[i].index) {
            r = &result;
        }
    }
    render::SceneElement out = capture(s, tree[i], r);
    // Children are found by scanning every later entry for this parent index, which relies on each
    // parent coming before its children; across the recursion the cost grows with the square of
    // the tree's size.
    for (size_t j = i + 1; j < tree.size(); ++j) {
        if (tree[j].parent == tree[i].index) {
            out.children.push_back(build(s, results, j));
        }
    }
    return out;
}

} // namespace

std::map<int, render::Image> module_bitmaps(const Session& s) {
    std::map<int, render::Image> bitmaps;
    uint64_t pixels = 0;
    for (const PeResource& res : s.pe().resources) {
        // Only bitmaps with a numbered type and a numbered name are taken, since the map is keyed
        // by the name's number.
        if (res.type.named || res.type.id != RT_BITMAP || res.name.named) {
            continue;
        }
        // A resource is read only from the module's image, which holds all a file can carry.
        if (uint64_t(res.rva) + res.size > s.module().size) {
            throw BadInput("bitmap " + std::to_string(res.name.id) + ": its " +
                           std::to_string(res.size) + " bytes at " + hex32(res.rva) +
                           " run past the module's image");
        }
        // Every bitmap is held decoded: their pixels together are bounded, each entry
        // counted, however many entries name one block.
        if (res.size >= 12) {
            // Width at offset 4 and height at offset 8 of the DIB header are read signed and their
            // absolute values multiplied, since a negative height marks a top-down bitmap; two
            // entries of 100 x 50 count 10,000 pixels even if they name one block.
            const uint32_t header = s.module().base + res.rva;
            const int64_t w = int32_t(s.guest().read32(header + 4));
            const int64_t h = int32_t(s.guest().read32(header + 8));
            pixels += uint64_t(std::abs(w)) * uint64_t(std::abs(h));
            if (pixels > render::MAX_PICTURE_PIXELS) {
                throw BadInput("the module's bitmaps hold more than " +
                               std::to_string(render::MAX_PICTURE_PIXELS) + " pixels");
            }
        }
        std::vector<uint8_t> bytes(res.size);
        s.guest().read(s.module().base + res.rva, bytes.data(), res.size);
        try {
            // A later entry with the same id replaces an earlier one in the map; a decode failure
            // becomes BadInput naming the bitmap.
            bitmaps[static_cast<int>(res.name.id)] = render::decode_dib(bytes);
        } catch (const std::runtime_error& e) {
            throw BadInput("bitmap " + std::to_string(res.name.id) + ": " + e.what());
        }
    }
    return bitmaps;
}

render::Scene capture_scene(const Session& s, const std::vector<ElementResult>& results) {
    render::Scene scene;
    scene.bitmaps = module_bitmaps(s);
    try {
        if (!s.tree().empty()) {
            scene.root = build(s, results, 0);
        }
    } catch (const UnmappedGuestMemory&) {
        throw BadInput("a needle's scale table lies outside the module");
    }
    return scene;
}

render::Image draw_gauge(const Session& s, const std::vector<ElementResult>& results, int scale) {
    const render::Image picture = render::render_scene(capture_scene(s, results));
    // The enlarged size is checked in 64 bits before any enlarging: 400 x 300 at scale 10 would be
    // 12,000,000 pixels, compared with MAX_PICTURE_PIXELS first.
    const uint64_t enlarged =
        uint64_t(picture.width()) * uint64_t(picture.height()) * uint64_t(scale) * uint64_t(scale);
    if (enlarged > render::MAX_PICTURE_PIXELS) {
        throw BadInput("a picture of " + std::to_string(picture.width()) + " x " +
                       std::to_string(picture.height()) + " at --scale " + std::to_string(scale) +
                       " is more than " + std::to_string(render::MAX_PICTURE_PIXELS) + " pixels");
    }
    return render::enlarge(picture, scale);
}

std::vector<render::AreaBox> area_boxes(const Session& s) {
    std::vector<render::AreaBox> boxes;
    for (const MouseArea& a : s.mouse_areas()) {
        if (a.rect_type == MOUSE_CHILD) {
            boxes.push_back({a.index, a.x, a.y, a.w, a.h, a.cursor, a.flags,
                             cursor_name(a.cursor) + " cursor, " + mouse_events(a.flags)});
        }
    }
    return boxes;
}

render::Image draw_areas(const Session& s, const render::Image& picture, int scale) {
    return render::overlay_areas(picture, scale, area_boxes(s));
}

std::pair<int, int> gauge_size(const Session& s) {
    if (s.tree().empty()) {
        return {0, 0};
    }
    // The face is the first element's resource id; every bitmap is decoded to find its size, so
    // this costs as much as module_bitmaps.
    const int face = s.guest().view<GElementHeader>(s.tree().front().address).resource_id.s();
    const auto bitmaps = module_bitmaps(s);
    const auto it = bitmaps.find(face);
    return it == bitmaps.end() ? std::pair{0, 0}
                               : std::pair{it->second.width(), it->second.height()};
}

std::string describe_click(const Session& s, int x, int y, const ClickResult& click) {
    const std::string at = "click " + std::to_string(x) + "," + std::to_string(y) + ": ";
    const auto [w, h] = gauge_size(s);
    // A point is inside when 0 <= x < w and 0 <= y < h; with no face bitmap the size is 0 x 0 and
    // every click falls outside.
    if (x < 0 || y < 0 || x >= w || y >= h) {
        return at + "outside the " + std::to_string(w) + " x " + std::to_string(h) +
               " gauge, nothing hit";
    }
    for (const MouseArea& a : s.mouse_areas()) {
        // The area hit is found by the index the click reported; a click with no area, or with an
        // index not in the list, falls through to the no-area line.
        if (click.area && a.index == *click.area) {
            char flags[16];
            // "0x", eight hexadecimal digits and the terminator take 11 bytes, well within 16.
            std::snprintf(flags, sizeof flags, "0x%08X", a.flags);
            return at + "mouse area #" + std::to_string(a.index) + " (box " + std::to_string(a.x) +
                   "," + std::to_string(a.y) + " " + std::to_string(a.w) + "x" +
                   std::to_string(a.h) + ", " + cursor_name(a.cursor) + " cursor, mouse_flags " +
                   flags + ": " + mouse_events(a.flags) + "), its handler returned " +
                   std::to_string(click.result);
        }
    }
    return at + "no mouse area for a left click there, nothing hit";
}

} // namespace gaugehost
