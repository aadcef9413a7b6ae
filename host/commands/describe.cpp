/*
 * Builds the report that inspect prints for a loaded session as an ordered JSON tree, and renders
 * any such tree as indented text. describe_module takes the PE facts (exports, imports, resources,
 * version strings) from the session's parsed file. It then reads guest memory through Machine
 * views at the addresses the session located: linkage, import table, gauge header, each element of
 * the tree through element_json, and each mouse rectangle. It ends with the session's
 * instruction-set scan. print_text walks the finished tree recursively, so it works on any
 * ordered_json, not only this report.
 */
#include "host/commands/describe.h"

#include <ostream>

#include "host/base/printable.h"
#include "host/panel/records.h"
#include "host/script/step_json.h"

namespace gaugehost {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

// Every address, id, flag word and callback in the report goes through this helper, so they all
// share hex32's formatting.
std::string hex(uint32_t v) {
    return hex32(v);
}

// A module variable becomes an object holding its id in hex and its value as read from the guest.
ojson module_var(const GModuleVar& v) {
    return ojson{{"var_id", hex(v.var_id)}, {"var_value", v.var_value.get()}};
}

} // namespace

namespace {

// One moving axis of a slider or sprite: its variable, callback and scale, under a prefix.
void put_axis(ojson& j, const std::string& axis, const GModuleVar& var, uint32_t callback,
              const lef64& scale) {
    // The prefix names the keys, so "x" gives x_source_var, x_callback and x_scale.
    j[axis + "_source_var"] = module_var(var);
    j[axis + "_callback"] = hex(callback);
    j[axis + "_scale"] = json_number(scale.get());
}

ojson element_json(const Session& s, const TreeElement& e) {
    const Machine& g = s.guest();
    // Every kind is read first as the common header at e.address, and the switch below reads a
    // kind-specific view at that same address.
    const auto h = g.view<GElementHeader>(e.address);
    ojson j;
    j["element"] = e.index;
    j["parent"] = e.parent;
    j["depth"] = e.depth;
    j["address"] = hex(e.address);
    j["element_type"] = h.element_type.s();
    j["kind"] = element_kind_name(e.kind);
    j["resource_id"] = h.resource_id.s();
    j["position"] = {h.position_x.s(), h.position_y.s()};
    j["previous_position"] = {h.previous_position_x.s(), h.previous_position_y.s()};
    j["offset"] = {h.offset_x.s(), h.offset_y.s()};
    j["gauge_header"] = hex(h.gauge_header);
    j["previous_element"] = hex(h.previous_element);
    j["next_elements"] = hex(h.next_elements);
    j["failure_records"] = hex(h.failure_records);
    ojson failures = ojson::array();
    // The list of 8-byte records ends at a null list pointer, at unmapped memory, after 64
    // entries, or at a record whose key and action are both zero. That terminating record is
    // pushed before the break, so it appears as the last entry.
    for (uint32_t at = h.failure_records; at != 0 && failures.size() < 64; at += 8) {
        if (!g.mapped(at, 8)) {
            break;
        }
        const auto f = g.view<GFailureRecord>(at);
        failures.push_back({f.failure_key.s(), f.failure_action.s()});
        if (f.failure_key == 0 && f.failure_action == 0) {
            break;
        }
    }
    j["failure_list"] = failures;
    j["image_flags"] = hex(h.image_flags);
    j["special_instrumentation"] = hex(h.special_instrumentation);
    j["reserved"] = hex(h.reserved);
    switch (e.kind) {
    case ELEMENT_STATIC_IMAGE:
        j["host_context"] = hex(g.view<GStaticImage>(e.address).host_context);
        break;
    case ELEMENT_NEEDLE: {
        const auto n = g.view<GNeedle>(e.address);
        j["source_var"] = module_var(n.source_var);
        j["value_callback"] = hex(n.value_callback);
        j["needle_point"] = {n.needle_point_x.s(), n.needle_point_y.s()};
        j["nonlinearity_table"] = hex(n.nonlinearity_table);
        j["nonlinearity_count"] = n.nonlinearity_count.s();
        j["needle_setting"] = n.needle_setting.s();
        ojson rows = ojson::array();
        // Row i lies at nonlinearity_table + i * sizeof(GNonlinearity). A zero or negative count
        // gives no rows, and the walk stops at 256 rows or at the first unmapped row.
        for (int32_t i = 0; i < n.nonlinearity_count.s() && i < 256; ++i) {
            const uint32_t at =
                n.nonlinearity_table + uint32_t(uint32_t(i) * sizeof(GNonlinearity));
            if (!g.mapped(at, sizeof(GNonlinearity))) {
                break;
            }
            const auto row = g.view<GNonlinearity>(at);
            rows.push_back({row.point_x.s(), row.point_y.s(), json_number(row.value.get())});
        }
        j["scale"] = rows;
        break;
    }
    case ELEMENT_STRING: {
        const auto t = g.view<GString>(e.address);
        j["source_vars"] = {module_var(t.source_vars[0]), module_var(t.source_vars[1]),
                            module_var(t.source_vars[2])};
        j["text_callback"] = hex(t.text_callback);
        j["text_buffer"] = hex(t.text_buffer);
        j["box"] = {t.box_width.s(), t.box_height.s()};
        j["fore_colour"] = hex(t.fore_colour);
        j["back_colour"] = hex(t.back_colour);
        j["third_colour"] = hex(t.third_colour);
        // font_name is a fixed array that may have no terminator, so strnlen keeps the read inside
        // it.
        j["font_name"] = std::string(t.font_name, strnlen(t.font_name, sizeof t.font_name));
        j["font_weight"] = t.font_weight.s();
        j["font_charset"] = t.font_charset.s();
        j["draw_text_flags"] = hex(t.draw_text_flags);
        j["char_count"] = t.char_count.s();
        break;
    }
    case ELEMENT_SLIDER: {
        const auto t = g.view<GSlider>(e.address);
        put_axis(j, "x", t.x_source_var, t.x_callback, t.x_scale);
        put_axis(j, "y", t.y_source_var, t.y_callback, t.y_scale);
        break;
    }
    case ELEMENT_ICON: {
        const auto t = g.view<GIcon>(e.address);
        j["source_var"] = module_var(t.source_var);
        j["value_callback"] = hex(t.value_callback);
        j["picture_count"] = t.picture_count.s();
        break;
    }
    case ELEMENT_SPRITE: {
        const auto t = g.view<GSprite>(e.address);
        put_axis(j, "x", t.x_source_var, t.x_callback, t.x_scale);
        put_axis(j, "y", t.y_source_var, t.y_callback, t.y_scale);
        put_axis(j, "rotation", t.rotation_source_var, t.rotation_callback, t.rotation_scale);
        j["texture_scale"] = {t.texture_scale_x.get(), t.texture_scale_y.get()};
        break;
    }
    default:
        break;
    }
    return j;
}

} // namespace

ojson describe_module(const Session& s) {
    const PeFile& pe = s.pe();
    const Machine& g = s.guest();
    ojson j;
    j["file"] = pe.file_name;
    j["image_base"] = hex(pe.image_base);
    j["loaded_at"] = hex(s.module().base);
    // A zero entry RVA is reported as 0 rather than as the load base. Otherwise the RVA is added
    // to the actual load address, so base 0x10000000 with RVA 0x1234 gives 0x10001234.
    j["entry_point"] = hex(pe.entry_rva == 0 ? 0 : s.module().base + pe.entry_rva);
    ojson exports = ojson::array();
    for (const PeExport& e : pe.exports) {
        exports.push_back({{"name", e.name}, {"ordinal", e.ordinal}, {"rva", hex(e.rva)}});
    }
    j["export_library"] = pe.export_library;
    j["exports"] = exports;
    ojson imports = ojson::array();
    for (const PeImport& i : pe.imports) {
        imports.push_back(
            {{"dll", i.dll}, {"name", i.name.empty() ? "#" + std::to_string(i.ordinal) : i.name}});
    }
    j["imports"] = imports;
    ojson resources = ojson::array();
    for (const PeResource& r : pe.resources) {
        resources.push_back({{"type", r.type.text()},
                             {"name", r.name.text()},
                             {"lang", hex(r.lang)},
                             {"size", r.size}});
    }
    j["resources"] = resources;
    ojson version;
    version["file_version"] = pe.file_version;
    // Version strings are merged in after file_version, so a string keyed "file_version" would
    // replace it.
    for (const auto& [key, value] : pe.version_strings) {
        version[key] = value;
    }
    j["version"] = version;
    // The linkage, import table and header are read at the addresses the session found, which
    // s.linkage(), s.import_table() and s.header() return.
    const auto l = g.view<GLinkage>(s.linkage());
    j["linkage"] = {
        {"address", hex(s.linkage())},
        {"linkage_id", hex(l.linkage_id)},
        {"linkage_init", hex(l.linkage_init)},
        {"linkage_deinit", hex(l.linkage_deinit)},
        {"linkage_spare", {l.linkage_spare[0].s(), l.linkage_spare[1].s(), l.linkage_spare[2].s()}},
        {"gauge_list", {hex(l.gauge_list[0]), hex(l.gauge_list[1])}}};
    const auto it = g.view<GImportTable>(s.import_table());
    j["import_table"] = {{"address", hex(s.import_table())},
                         {"import_id", hex(it.import_id)},
                         {"services", hex(it.services)}};
    const auto h = g.view<GGaugeHeader>(s.header());
    j["header"] = {{"address", hex(s.header())},
                   {"header_version", hex(h.header_version)},
                   {"header_name", s.gauge_name()},
                   {"header_elements", hex(h.header_elements)},
                   {"on_query", hex(h.on_query)},
                   {"on_install", hex(h.on_install)},
                   {"on_initialize", hex(h.on_initialize)},
                   {"on_update", hex(h.on_update)},
                   {"on_generate", hex(h.on_generate)},
                   {"on_draw", hex(h.on_draw)},
                   {"on_kill", hex(h.on_kill)},
                   {"header_spare", h.header_spare.s()},
                   {"header_size", h.header_size.s()}};
    ojson elements = ojson::array();
    for (const TreeElement& e : s.tree()) {
        elements.push_back(element_json(s, e));
    }
    j["elements"] = elements;
    ojson mouse = ojson::array();
    for (const MouseArea& a : s.mouse_areas()) {
        // Record a.index is read at mouse_list + index * sizeof(GMouseRect). Its raw box is shown
        // beside the gauge_box that the session computed for the same area.
        const auto r =
            g.view<GMouseRect>(s.mouse_list() + uint32_t(uint32_t(a.index) * sizeof(GMouseRect)));
        mouse.push_back({{"record", a.index},
                         {"rect_type", a.rect_type},
                         {"box", {r.box_x.s(), r.box_y.s(), r.box_w.s(), r.box_h.s()}},
                         {"gauge_box", {a.x, a.y, a.w, a.h}},
                         {"cursor", a.cursor},
                         {"help_id", hex(uint32_t(a.help_id))},
                         {"mouse_flags", hex(a.flags)},
                         {"event_id", r.event_id.s()},
                         {"handler", hex(a.handler)},
                         {"api_data", hex(r.api_data)}});
    }
    j["mouse_list"] = {{"address", hex(s.mouse_list())}, {"records", mouse}};
    const CodeScan& code = s.code_scan();
    ojson extensions = ojson::array();
    for (const ExtensionUse& u : code.uses) {
        extensions.push_back({{"extension", u.extension->name},
                              {"cpu", cpu_name(u.extension->cpu)},
                              {"first_address", hex(u.first_address)},
                              {"first_mnemonic", u.first_mnemonic},
                              {"count", u.count}});
    }
    j["instruction_set"] = {{"oldest_cpu", cpu_name(code.oldest_cpu())},
                            {"instructions", code.instructions},
                            {"undecoded_bytes", code.undecoded_bytes},
                            {"invalid_instructions", code.invalid_instructions},
                            {"extensions", extensions}};
    // first_invalid is added only when the scan counted invalid instructions.
    if (code.invalid_instructions != 0) {
        j["instruction_set"]["first_invalid"] = code.first_invalid;
    }
    return j;
}

// Arrays and objects are walked the same way. An object's items are labelled by their keys and an
// array's by their position, such as "[2]".
void print_text(std::ostream& out, const ojson& value, int indent) {
    const std::string pad(size_t(indent) * 2, ' ');
    for (auto it = value.begin(); it != value.end(); ++it) {
        const ojson& v = *it;
        const std::string key =
            value.is_object() ? it.key() : "[" + std::to_string(it - value.begin()) + "]";
        // This is a short array of scalars or small tuples, such as a position or a list of row
        // triples. With up to 16 items it prints on one line as compact JSON, so position [3, 4]
        // prints as "position: [3,4]".
        const bool scalar_array =
            v.is_array() && std::all_of(v.begin(), v.end(), [](const ojson& x) {
                return x.is_primitive() || (x.is_array() && x.size() <= 4);
            });
        // Strings pass through printable and are shown without JSON quotes. Other scalars are
        // dumped with the replace handler, which substitutes invalid UTF-8 instead of throwing.
        if (v.is_primitive() || (scalar_array && v.size() <= 16)) {
            out << pad << printable(key) << ": "
                << (v.is_string() ? printable(v.get<std::string>())
                                  : v.dump(-1, ' ', false, json::error_handler_t::replace))
                << "\n";
        } else {
            out << pad << printable(key) << ":\n";
            // Objects and larger arrays put their key alone on a line, and their children are
            // indented two more spaces for each level.
            print_text(out, v, indent + 1);
        }
    }
}

} // namespace gaugehost
