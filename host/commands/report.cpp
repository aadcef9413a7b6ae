/*
 * Turns a loaded gauge session into JSON and runs scripts against it. describe_module reports the
 * PE file, the linkage, import table and gauge header, every element with the fields of its kind,
 * the mouse records and the instruction-set scan. print_text renders such a tree as indented text.
 * read_script parses a script through a SAX checker that builds the tree while rejecting duplicate
 * keys and deep nesting, then validate checks every step before any runs. run_script starts the
 * gauge, executes the steps in order and writes one JSON line per step through finish_line, which
 * reports and then forgets what happened since the previous line.
 */
#include "host/commands/report.h"

#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "host/base/input_file.h"
#include "host/base/printable.h"
#include "host/commands/expect.h"
#include "host/commands/flight.h"
#include "host/commands/script_error.h"
#include "host/driver/frame_driver.h"
#include "host/panel/records.h"

namespace gaugehost {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

namespace {

std::string hex(uint32_t v) {
    return hex32(v);
}

// A module variable as its id in hex and its value as read through get(), the same pair used for
// every source variable below.
ojson module_var(const GModuleVar& v) {
    return ojson{{"var_id", hex(v.var_id)}, {"var_value", v.var_value.get()}};
}

} // namespace

// JSON has no NaN or infinity, so such values become the strings "nan", "inf" or "-inf" and every
// finite double passes through as a number; for example 1.0/0.0 gives "inf".
ojson json_number(double v) {
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return v;
}

namespace {

// One moving axis of a slider or sprite: its variable, callback and scale, under a prefix.
void put_axis(ojson& j, const std::string& axis, const GModuleVar& var, uint32_t callback,
              const lef64& scale) {
    // With axis "x" this writes x_source_var, x_callback and x_scale; the scale goes through
    // json_number, so a NaN scale still prints.
    j[axis + "_source_var"] = module_var(var);
    j[axis + "_callback"] = hex(callback);
    j[axis + "_scale"] = json_number(scale.get());
}

// Every element record starts with GElementHeader, so the header is read first; then, by kind, the
// same address is read again as that kind's own record. A kind not listed in the switch reports
// the header fields alone.
ojson element_json(const Session& s, const TreeElement& e) {
    const Machine& g = s.guest();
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
    // Failure records are 8-byte pairs read from failure_records onward, stopping at a pair of
    // zeros, an unmapped address or 64 entries. The zero pair is kept as the list's last row, so a
    // list of two failures shows three rows, and a null pointer gives an empty list.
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
        // At most 256 rows are read, and reading stops at the first unmapped row, so a negative or
        // huge count or a bad table pointer yields a short list. Row i lies at the table plus i *
        // sizeof(GNonlinearity), computed in 32 bits.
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
        // font_name is a fixed char array that need not end in a NUL; strnlen stops at the array's
        // size.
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

namespace {

// Call arguments as hex strings, in the order they were logged.
ojson hex_args(const std::vector<uint32_t>& values) {
    ojson args = ojson::array();
    for (uint32_t a : values) {
        args.push_back(hex(a));
    }
    return args;
}

} // namespace

// One logged service call as its name and hex arguments, as listed under a line's "services".
ojson service_json(const ServiceCall& c) {
    return ojson{{"service", c.service}, {"args", hex_args(c.args)}};
}

// One logged sound call: the object, its method, the hex arguments and the hex result.
ojson sound_json(const SoundCall& c) {
    return ojson{{"object", c.object},
                 {"method", c.method},
                 {"args", hex_args(c.args)},
                 {"result", hex(c.result)}};
}

// seen is the violation count as of the last reported line. Messages from index seen to the end of
// kept() are returned, and not_kept counts those counted since then but not kept. For example
// count 10, kept size 6, seen 4: messages 4 and 5, not_kept 10 - 4 - 2 = 4.
NewViolations violations_since(const ViolationLog& log, uint64_t seen) {
    NewViolations out;
    for (uint64_t i = seen; i < log.kept().size(); ++i) {
        out.messages.push_back(log.kept()[i].message);
    }
    out.not_kept = log.count() - seen - out.messages.size();
    return out;
}

// Gathers the module's fixed facts: PE headers and tables, then records read from guest memory at
// the addresses the session found (linkage, import table, gauge header, mouse list), the element
// tree and the code scan. It calls nothing in the module.
ojson describe_module(const Session& s) {
    const PeFile& pe = s.pe();
    const Machine& g = s.guest();
    ojson j;
    j["file"] = pe.file_name;
    j["image_base"] = hex(pe.image_base);
    j["loaded_at"] = hex(s.module().base);
    // An entry RVA of zero means the file has no entry routine, reported as 0 rather than as the
    // load base.
    j["entry_point"] = hex(pe.entry_rva == 0 ? 0 : s.module().base + pe.entry_rva);
    ojson exports = ojson::array();
    for (const PeExport& e : pe.exports) {
        exports.push_back({{"name", e.name}, {"ordinal", e.ordinal}, {"rva", hex(e.rva)}});
    }
    j["export_library"] = pe.export_library;
    j["exports"] = exports;
    ojson imports = ojson::array();
    for (const PeImport& i : pe.imports) {
        // An import by ordinal has no name and shows as "#" and its ordinal, for example "#17".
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
    for (const auto& [key, value] : pe.version_strings) {
        version[key] = value;
    }
    j["version"] = version;
    // Raw pointer fields of the linkage, import table and header print as hex; header_name comes
    // from the session's gauge_name rather than from the header record.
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
        // The raw record is read at mouse_list plus index * sizeof(GMouseRect); "box" is that
        // record's own rectangle, "gauge_box" the MouseArea's coordinates.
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
    // One entry per instruction-set extension the scan met, with where it was first seen, its
    // first mnemonic and how often it occurred.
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
    // first_invalid is reported only when the scan met an invalid instruction.
    if (code.invalid_instructions != 0) {
        j["instruction_set"]["first_invalid"] = code.first_invalid;
    }
    return j;
}

// Writes one line per member, two spaces per indent level; array members are keyed "[0]", "[1]"
// and so on. A primitive, or an array of at most 16 entries that are each primitive or arrays of
// up to 4, prints on one line; anything else prints its key and recurses one level deeper. Strings
// print through printable rather than as JSON, and dump replaces bytes that are no UTF-8.
void print_text(std::ostream& out, const ojson& value, int indent) {
    const std::string pad(size_t(indent) * 2, ' ');
    for (auto it = value.begin(); it != value.end(); ++it) {
        const ojson& v = *it;
        const std::string key =
            value.is_object() ? it.key() : "[" + std::to_string(it - value.begin()) + "]";
        const bool scalar_array =
            v.is_array() && std::all_of(v.begin(), v.end(), [](const ojson& x) {
                return x.is_primitive() || (x.is_array() && x.size() <= 4);
            });
        if (v.is_primitive() || (scalar_array && v.size() <= 16)) {
            out << pad << printable(key) << ": "
                << (v.is_string() ? printable(v.get<std::string>())
                                  : v.dump(-1, ' ', false, json::error_handler_t::replace))
                << "\n";
        } else {
            out << pad << printable(key) << ":\n";
            print_text(out, v, indent + 1);
        }
    }
}

namespace {

// A tree a failing command leaves to the end of the process (see Script), kept reachable so
// that no leak checker takes it for lost.
void abandon(json&& tree) {
    // The vector is never freed, so whatever it holds stays reachable until the process ends.
    static auto* const abandoned = new std::vector<json>;
    abandoned->push_back(std::move(tree));
}

// Builds a script from its events, in one pass: rejects a key given twice in one object (the
// JSON library would keep the last silently, and a script that says two things in one place is
// a mistake to point out, not to guess at) and nesting deeper than any script needs, and looks
// at the clock as it goes. Linear in the script's size, where the library's own callback
// parser rescans every array at the end of each object in it.
class ScriptChecker : public nlohmann::json_sax<json> {
  public:
    // Only references are kept, so the text and the limits must outlive the checker.
    ScriptChecker(const std::vector<uint8_t>& text, const HostOptions& limits)
        : text_(text), limits_(limits) {}
    ScriptChecker(const ScriptChecker&) = delete;
    ScriptChecker& operator=(const ScriptChecker&) = delete;
    // Destroyed while an exception propagates (a BadInput from key, nest or parse_error, or the
    // deadline), the partly built tree is handed to abandon instead of being destroyed.
    ~ScriptChecker() override {
        if (std::uncaught_exceptions() > 0) {
            abandon(std::move(root_));
        }
    }

    // Each scalar event places its value where place says and counts as one event toward the
    // deadline check.
    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
    // The object is placed in its parent first and then pushed on open_, so the keys and values
    // that follow go into it; keys_ gets a fresh set so duplicates are checked within this object
    // only.
    bool start_object(std::size_t) override {
        nest();
        keys_.emplace_back();
        open_.push_back(place(json::value_t::object));
        return tick();
    }
    bool key(string_t& key) override {
        // keys_seen_ counts this key over the whole text so far, so nth says which occurrence this
        // one is; key_offset uses it to find the duplicate in the text for the line and column of
        // the message. member_ then points at the slot the next value fills.
        const size_t nth = ++keys_seen_[key];
        if (!keys_.back().insert(key).second) {
            const std::optional<size_t> at = key_offset(text_, key, nth);
            throw BadInput("malformed script: " + (at ? line_and_column(text_, *at) + ": " : "") +
                           "the key \"" + printable(key) + "\" appears twice in one object");
        }
        member_ = &(*open_.back())[key];
        return tick();
    }
    // Undoes start_object: the object's key set, its place on open_ and one level of depth.
    bool end_object() override {
        keys_.pop_back();
        open_.pop_back();
        --depth_;
        return tick();
    }
    bool start_array(std::size_t) override {
        nest();
        open_.push_back(place(json::value_t::array));
        return tick();
    }
    bool end_array() override {
        open_.pop_back();
        --depth_;
        return tick();
    }
    // Moves the tree out, leaving root_ empty; called once, after sax_parse has returned.
    json take() { return std::move(root_); }
    // Throws rather than returning false so that the message carries the line and column that
    // json_syntax_error finds from the offset.
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        throw BadInput("malformed script: " + json_syntax_error(text_, position, e.what()));
    }

  private:
    // Far deeper than any script's three levels; deep enough nesting would exhaust the stack of
    // whatever walks the parsed value.
    static constexpr unsigned MAX_DEPTH = 64;
    // depth_ counts open objects and arrays together; opening the 65th level throws.
    void nest() {
        if (++depth_ > MAX_DEPTH) {
            throw BadInput("malformed script: nested deeper than " + std::to_string(MAX_DEPTH) +
                           " levels");
        }
    }
    // Every 4096th event checks the deadline, so reading a huge script cannot outrun the time
    // limit while each event stays cheap.
    bool tick() {
        if (++events_ % 4096 == 0) {
            check_deadline(limits_, "while reading the script");
        }
        return true;
    }
    // Where the next value goes: the whole script, the end of the array being read, or the
    // member whose key came last.
    template <class V> json* place(V&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<V>(value));
            return &root_;
        }
        if (open_.back()->is_array()) {
            open_.back()->emplace_back(std::forward<V>(value));
            return &open_.back()->back();
        }
        *member_ = json(std::forward<V>(value));
        return member_;
    }
    // The value's own address is not needed here, only by start_object and start_array, which keep
    // it on open_.
    template <class V> bool add(V&& value) {
        place(std::forward<V>(value));
        return tick();
    }
    const std::vector<uint8_t>& text_;
    const HostOptions& limits_;
    // One set of keys per open object, innermost last; arrays push none.
    std::vector<std::set<std::string>> keys_;
    std::map<std::string, size_t> keys_seen_; // how often each key has come, in the whole text
    unsigned depth_ = 0;
    uint64_t events_ = 0;
    // The tree built so far; a scalar or container at the top level replaces it.
    json root_;
    std::vector<json*> open_; // the objects and arrays being read, outermost first
    // Set by key(); read only when the innermost open container is an object.
    json* member_ = nullptr;
};

} // namespace

// Up to 8 hexadecimal or 10 decimal digits pass the length test, then the value is held to 32
// bits: "4294967295" gives 0xFFFFFFFF, "4294967296" gives nothing, "0x1F" gives 31. "0x" alone is
// read as decimal and fails at its 'x'.
std::optional<uint32_t> parse_variable_id(std::string_view text) {
    // Decimal digits, or 0x and hexadecimal digits: no sign, no space, no octal.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    // The digit cap keeps the value below 2^64, so the loop below cannot overflow before the
    // 32-bit test.
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + digit;
    }
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

namespace {

// where names the step in the message; run_script passes an empty one because validate has already
// accepted the text.
uint32_t variable_id(const std::string& text, const std::string& where) {
    if (const std::optional<uint32_t> id = parse_variable_id(text)) {
        return *id;
    }
    throw BadInput("malformed script: " + where + ": \"" + printable(text) +
                   "\" is no variable number (decimal, or 0x and hexadecimal)");
}

// Any JSON number passes, signed, unsigned or floating; it is read as a double.
double as_number(const json& v, const std::string& what) {
    if (!v.is_number()) {
        throw BadInput("malformed script: " + what + " must be a number");
    }
    return v.get<double>();
}

// The library entry routine's reasons, as a script names them.
std::optional<uint32_t> entry_reason(const std::string& name) {
    // A reason's number is its index in ENTRY_REASONS.
    for (uint32_t r = 0; r < std::size(Session::ENTRY_REASONS); ++r) {
        if (name == Session::ENTRY_REASONS[r]) {
            return r;
        }
    }
    return std::nullopt;
}

// A whole number that fits the 32 bits the module is handed.
bool is_dword(const json& v) {
    // The parser stores every non-negative whole number as unsigned, so negative numbers and
    // numbers with a fraction or exponent such as 1.0 fail.
    return v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFu;
}

// A gauge pixel coordinate: any whole number an int holds (far-off clicks simply miss).
// Large unsigned numbers are compared as such: taken as int64 they would wrap round.
bool is_coordinate(const json& v) {
    // Unsigned and signed values are tested separately so a huge unsigned number is not compared
    // after wrapping; 2147483648 fails, -2147483648 passes.
    if (v.is_number_unsigned()) {
        return v.get<uint64_t>() <= uint64_t{INT32_MAX};
    }
    return v.is_number_integer() && v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX;
}

// A step's kind: the one key among the kinds that it holds (its other keys are options).
std::string step_op(const json& step) {
    // Kinds are tried in this fixed order, so a step holding two kinds is taken as the first
    // listed and the other then fails only() as a key that does not belong. A step without any
    // kind yields its first key, which check_step reports as no step; begin().key() needs a
    // non-empty object, which check_step ensures first.
    for (const char* op : {"call", "set", "var", "frame", "fly", "click", "fpu"}) {
        if (step.contains(op)) {
            return op;
        }
    }
    return step.begin().key();
}

// The largest count a frame step accepts, as the messages in check_step state.
constexpr uint64_t MAX_FRAMES_PER_STEP = 100000;

// What is wrong with one step, or nothing. `where` names it ("step 3").
void check_step(const json& step, const std::string& where) {
    // Every complaint throws at once, so a step reports only its first fault.
    const auto fail = [&](const std::string& what) {
        throw BadInput("malformed script: " + where + ": " + what);
    };
    // An empty object is refused here because step_op would read the first key of nothing.
    if (!step.is_object() || step.empty()) {
        fail("a step is an object such as {\"frame\": 1}");
    }
    const std::string op = step_op(step);
    // "expect" is allowed in every kind of step; any other key must be in the given list.
    const auto only = [&](std::initializer_list<const char*> allowed) {
        for (auto f = step.begin(); f != step.end(); ++f) {
            if (f.key() != "expect" && std::none_of(allowed.begin(), allowed.end(),
                                                    [&](const char* a) { return f.key() == a; })) {
                fail("\"" + printable(f.key()) + "\" does not belong in a " + op + " step");
            }
        }
    };
    if (op == "set") {
        only({"set"});
        if (!step["set"].is_object()) {
            fail("set takes an object such as {\"heading\": 90}");
        }
        for (auto f = step["set"].begin(); f != step["set"].end(); ++f) {
            static const char* const known[] = {"lat_deg", "lon_deg", "heading", "lat", "lon"};
            if (std::find(std::begin(known), std::end(known), f.key()) == std::end(known)) {
                fail("set has no \"" + printable(f.key()) +
                     "\" (it takes lat_deg, lon_deg, heading, lat, lon)");
            }
            // as_number is called only for its throw on a non-number; the value is read again when
            // the step runs.
            as_number(f.value(), where + " " + f.key());
        }
        // One position in one unit: lat_deg beside a raw lon is almost always a typo of
        // lon_deg, and would put the aircraft thousands of miles away.
        const json& set = step["set"];
        // Any key of each unit counts, so {"lat_deg": 1, "lon": 2} fails while {"lat": 1, "lon":
        // 2} passes.
        const bool degrees = set.contains("lat_deg") || set.contains("lon_deg");
        const bool raw = set.contains("lat") || set.contains("lon");
        if (degrees && raw) {
            fail("set mixes degrees (lat_deg, lon_deg) with raw units (lat, lon); give the "
                 "position in one of them");
        }
    } else if (op == "var") {
        only({"var"});
        if (!step["var"].is_object()) {
            fail("var takes an object such as {\"0x98\": 1700}");
        }
        for (auto f = step["var"].begin(); f != step["var"].end(); ++f) {
            variable_id(f.key(), where);
            as_number(f.value(), where + " variable " + f.key());
        }
    } else if (op == "frame") {
        only({"frame", "calls"});
        const json& n = step["frame"];
        if (!n.is_number_integer()) {
            fail("the frame count must be a whole number from 1 to 100000");
        }
        // A signed value here can only be negative, since the parser stores non-negative whole
        // numbers as unsigned, so it fails outright; an unsigned one must lie in 1..100000, which
        // rejects 0.
        if (n.is_number_unsigned()
                ? (n.get<uint64_t>() < 1 || n.get<uint64_t>() > MAX_FRAMES_PER_STEP)
                : true) {
            fail("frame count " + n.dump() + " is outside 1..100000");
        }
        if (step.contains("calls") && step["calls"] != "all") {
            fail("\"calls\" can only be \"all\"");
        }
    } else if (op == "fly") {
        only({"fly", "calls"});
        // flight_step is handed where, so its complaints name the step; the parsed result is
        // dropped here and the value is parsed again when the step runs.
        flight_step(step["fly"], where);
        if (step.contains("calls") && step["calls"] != "all") {
            fail("\"calls\" can only be \"all\"");
        }
    } else if (op == "click") {
        only({"click"});
        const json& at = step["click"];
        if (!at.is_array() || at.size() != 2 || !is_coordinate(at[0]) || !is_coordinate(at[1])) {
            fail("click takes [x, y], two whole numbers");
        }
    } else if (op == "call") {
        only({"call", "value"});
        if (!step["call"].is_string()) {
            fail("call takes the name of a routine");
        }
        const std::string r = step["call"].get<std::string>();
        // A routine is either a lifecycle routine or one of the entry routine's reasons;
        // run_script relies on this when it dereferences lifecycle_named.
        if (!lifecycle_named(r) && !entry_reason(r)) {
            fail("there is no routine \"" + printable(r) +
                 "\" (query, install, initialize, update, generate, draw, kill, "
                 "process_attach, thread_attach, thread_detach, process_detach)");
        }
        if (step.contains("value") && !is_dword(step["value"])) {
            fail("the value must be a whole number from 0 to 4294967295");
        }
    } else if (op == "fpu") {
        only({"fpu"});
        if (!step["fpu"].is_string()) {
            fail("fpu takes a setting such as \"precision=24,rounding=zero\"");
        }
        // parse_fpu's own BadInput is caught and thrown again through fail, so its message gains
        // the script and step prefix.
        try {
            parse_fpu(step["fpu"].get<std::string>());
        } catch (const BadInput& e) {
            fail(e.what());
        }
    } else {
        fail("\"" + printable(op) + "\" is no step (set, var, frame, fly, click, call, fpu)");
    }
}

// Checks the whole script before anything runs, so a bad step never leaves a half run.
void validate(const json& script, const HostOptions& limits) {
    // Only "steps" and "install_value" may appear at the top level, and steps must be an array.
    if (!script.is_object() || !script.contains("steps") || !script["steps"].is_array()) {
        throw BadInput("malformed script: expected an object with a \"steps\" array");
    }
    for (auto it = script.begin(); it != script.end(); ++it) {
        if (it.key() != "steps" && it.key() != "install_value") {
            throw BadInput("malformed script: unknown key \"" + printable(it.key()) + "\"");
        }
    }
    if (script.contains("install_value") && !is_dword(script["install_value"])) {
        throw BadInput("malformed script: install_value must be a whole number from 0 to "
                       "4294967295");
    }
    size_t n = 0;
    // killed_at follows the gauge through the steps in order: a kill stores its step number, an
    // install clears it, and a second kill or any frame or fly step while it is set fails. Steps
    // kill, frame fail at step 2 naming step 1; kill, install, frame pass.
    size_t killed_at = 0; // the step that killed the gauge; 0: installed
    for (const json& step : script["steps"]) {
        const std::string where = "step " + std::to_string(++n);
        // Every 4096th step checks the deadline, as the reader does for its events.
        if (n % 4096 == 0) {
            check_deadline(limits, "while checking the script");
        }
        check_step(step, where);
        const std::string op = step_op(step);
        if (step.contains("expect")) {
            // Expectations are checked against the step's kind here; whether they name elements
            // and areas the gauge really has can only be checked after loading, in run_script.
            check_expectations(step["expect"], op, "malformed script: " + where);
        }
        if (step.contains("call") && step["call"] == "kill") {
            if (killed_at != 0) {
                throw BadInput("malformed script: " + where +
                               ": kill, but the gauge is not installed (killed before)");
            }
            killed_at = n;
        } else if (step.contains("call") && step["call"] == "install") {
            killed_at = 0;
        } else if ((op == "frame" || op == "fly") && killed_at != 0) {
            // The panel host runs no frame of a gauge it has killed.
            throw BadInput("malformed script: " + where + ": " + op +
                           ", but the gauge was killed at step " + std::to_string(killed_at) +
                           " and not installed again");
        }
    }
}

// How often each service and each sound method was called over the frames of one step.
struct CallCounts {
    // add sums the session's per-name counts into these maps; the frame loop calls it before each
    // forget_calls so that no frame's counts are lost.
    std::map<std::string, uint64_t> services, sound;
    void add(Session& s) {
        for (const auto& [name, n] : s.service_log().counts()) {
            services[name] += n;
        }
        for (const auto& [name, n] : s.sound_log().counts()) {
            sound[name] += n;
        }
    }
};

// What has already been reported: indices into the call lists, the violation count and the stream
// writes as of the last line. The call indices go back to 0 because finish_line forgets the calls,
// while violations and stream writes are never forgotten here and keep counting.
struct StepLog {
    size_t services = 0, sound = 0;
    uint64_t violations = 0;
    size_t streams = 0;
};

// Completes a line with the calls, violations and stream output since the previous one, writes it
// as one compact JSON line and moves the StepLog past what it reported.
void finish_line(Session& s, ojson& line, StepLog& from, std::ostream& out) {
    ojson services = ojson::array();
    for (size_t i = from.services; i < s.service_calls().size(); ++i) {
        services.push_back(service_json(s.service_calls()[i]));
    }
    ojson sound = ojson::array();
    for (size_t i = from.sound; i < s.sound_calls().size(); ++i) {
        sound.push_back(sound_json(s.sound_calls()[i]));
    }
    const NewViolations fresh = violations_since(s.violations(), from.violations);
    line["services"] = services;
    if (s.service_log().not_kept() != 0) {
        line["services_not_kept"] = s.service_log().not_kept();
    }
    line["sound"] = sound;
    if (s.sound_log().not_kept() != 0) {
        line["sound_not_kept"] = s.sound_log().not_kept();
    }
    line["violations"] = fresh.messages;
    if (fresh.not_kept != 0) {
        line["violations_not_kept"] = fresh.not_kept;
    }
    // What the module writes to its C streams is caught by the emulator's C library only; on
    // the real CPU it goes to Wine's.
    static const std::vector<StreamWrite> none;
    // Without the emulator there are no stream writes to list, so an empty vector stands in and no
    // "output" key appears.
    const auto& streams = s.emulated() ? s.win32().stream_writes() : none;
    if (from.streams < streams.size()) {
        ojson output = ojson::array();
        for (size_t i = from.streams; i < streams.size(); ++i) {
            output.push_back({{"stream", streams[i].stream}, {"text", streams[i].text}});
        }
        line["output"] = output;
    }
    // What a line has reported is forgotten, so that a long script runs in constant memory.
    s.forget_calls();
    // Call indices restart at 0 because the lists were just emptied.
    from = {0, 0, s.violations().count(), streams.size()};
    // Texts and names come from the module: bytes that are no UTF-8 print as U+FFFD.
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Nobody reads a run whose lines cannot be written (standard output closed, full, a pipe
    // whose reader left): it stops at once rather than run on to its end.
    if (!out) {
        standard_output_failed();
    }
}

} // namespace

// One entry per element of the frame: index, kind and hidden, then each named value through
// json_number, and "text" only when the element produced one.
ojson elements_json(const std::vector<ElementResult>& results) {
    ojson out = ojson::array();
    for (const ElementResult& r : results) {
        ojson e{{"element", r.index}, {"kind", element_kind_name(r.kind)}, {"hidden", r.hidden}};
        for (const auto& [name, value] : r.values) {
            e[name] = json_number(value);
        }
        if (r.text) {
            e["text"] = *r.text;
        }
        out.push_back(e);
    }
    return out;
}

// The count of exceptions in flight at construction lets the destructor tell unwinding begun after
// this Script existed from one it was made during, such as inside a catch handler.
Script::Script(json tree)
    : tree_(std::make_unique<json>(std::move(tree))), exceptions_(std::uncaught_exceptions()) {}

// The moved-from Script is left without a tree, so only one of the two can ever abandon it.
Script::Script(Script&& other) noexcept
    : tree_(std::move(other.tree_)), exceptions_(other.exceptions_) {}

Script::~Script() {
    if (tree_ && std::uncaught_exceptions() > exceptions_) {
        abandon(std::move(*tree_));
    }
}

// path "-" reads standard input; either source is read up to MAX_SCRIPT_BYTES.
Script read_script(const std::string& path, const HostOptions& limits) {
    std::vector<uint8_t> text;
    if (path == "-") {
        text = read_input_stream(std::cin, "script from standard input", MAX_SCRIPT_BYTES);
    } else {
        text = read_input_file(path, "script", MAX_SCRIPT_BYTES);
    }
    try {
        // The JSON library ends its input at a NUL byte, so whatever follows one would go
        // unread.
        if (const auto nul = std::find(text.begin(), text.end(), uint8_t{0}); nul != text.end()) {
            throw BadInput("malformed script: a NUL byte at offset " +
                           std::to_string(nul - text.begin()));
        }
        // If sax_parse throws, the checker's destructor abandons the partial tree; once take has
        // moved it into the Script, a throw from validate abandons it through the Script's
        // destructor instead.
        ScriptChecker checker(text, limits);
        json::sax_parse(text, &checker);
        Script script(checker.take());
        validate(script.tree(), limits);
        return script;
    } catch (const BadInput& e) {
        // Each message about the script names it: "malformed script examples/x.json: ...".
        const std::string said = e.what();
        const std::string head = "malformed script";
        if (said.rfind(head, 0) != 0) {
            throw;
        }
        throw BadInput(head + " " + (path == "-" ? "(standard input)" : path) +
                       said.substr(head.size()));
    }
}

// The script must have passed read_script's checks, so its values are read here without tests,
// such as get<uint32_t> on install_value. Returns 0 when the session logged no violation and 1
// otherwise, whatever the lines reported.
int run_script(Session& s, const Script& checked, std::ostream& out, const RunHooks& hooks) {
    const json& script = checked.tree();
    const uint32_t install_value =
        script.contains("install_value") ? script["install_value"].get<uint32_t>() : 0;
    StepLog log;
    size_t step = 0;
    // line always holds the line of the step in progress, so the catch at the end can still write
    // the line of the step the module broke in, here the load.
    ojson line{{"step", step}, {"op", "load"}};
    try {
        start_gauge(s, install_value);
        // Expectations name what the gauge has: checked before any step runs.
        GaugeShape shape;
        for (const TreeElement& e : s.tree()) {
            shape.elements[e.index] = e.kind;
        }
        for (const MouseArea& a : s.mouse_areas()) {
            // Only MOUSE_CHILD records with a nonzero handler are listed as areas the expectations
            // may name.
            if (a.rect_type == MOUSE_CHILD && a.handler != 0) {
                shape.areas.push_back(a.index);
            }
        }
        check_expectations_fit(script["steps"], shape);
        line["gauge"] = s.gauge_name();
        line["loaded_at"] = hex(s.module().base);
        finish_line(s, line, log, out);
        std::vector<ElementResult> last_frame;

        for (const json& st : script["steps"]) {
            // Steps that call nothing (set, var) meet the deadline here.
            check_deadline(s.options(), "before step " + std::to_string(step + 1));
            line = ojson{{"step", ++step}};
            const std::string op = step_op(st);
            line["op"] = op;
            if (op == "set") {
                for (auto f = st["set"].begin(); f != st["set"].end(); ++f) {
                    const double v = f.value().get<double>();
                    const std::string k = f.key();
                    if (k == "lat_deg") {
                        // Degrees are converted to the variables' raw units, while lat and lon are
                        // stored as given.
                        s.vars[units::LATITUDE] = units::latitude_from_degrees(v);
                    } else if (k == "lon_deg") {
                        s.vars[units::LONGITUDE] = units::longitude_from_degrees(v);
                    } else if (k == "heading") {
                        s.vars[units::HEADING] = v;
                    } else if (k == "lat") {
                        s.vars[units::LATITUDE] = v;
                    } else {
                        s.vars[units::LONGITUDE] = v;
                    }
                }
            } else if (op == "var") {
                for (auto f = st["var"].begin(); f != st["var"].end(); ++f) {
                    // Each key was checked by validate, so variable_id cannot throw here and needs
                    // no step name.
                    s.vars[variable_id(f.key(), "")] = f.value().get<double>();
                }
            } else if (op == "frame" || op == "fly") {
                // A fly step moves the aircraft before each of its frames.
                const bool flying = op == "fly";
                const FlightStep flight = flying ? flight_step(st["fly"], "") : FlightStep{};
                const uint64_t frames = flying ? flight.frames : st["frame"].get<uint64_t>();
                // A step of many frames lists the calls of its last frame and counts those of
                // all: its log stays the size of one frame. "calls": "all" lists every call.
                const bool every_call = st.contains("calls");
                CallCounts counts;
                // Without "calls", each frame first adds the previous frame's counts and forgets
                // its calls, so after three frames the log holds only the third frame's calls
                // while the add below brings the counts to all three. With "calls": "all" nothing
                // is forgotten and every frame's calls are listed.
                for (uint64_t i = 0; i < frames; ++i) {
                    if (!every_call) {
                        counts.add(s);
                        s.forget_calls();
                    }
                    if (flying) {
                        // The aircraft moves before its frame, so the frame draws the new
                        // position.
                        fly_frame(s.vars, flight.flight);
                    }
                    // last_frame is declared outside the step loop, so after_frames_step and the
                    // element list see the result of the step's final frame.
                    last_frame = run_frame(s);
                    if (hooks.after_frame) {
                        hooks.after_frame(step, op, last_frame);
                    }
                }
                line["frames"] = frames;
                if (flying) {
                    line["aircraft"] = aircraft_json(s.vars);
                }
                line["elements"] = elements_json(last_frame);
                // A single frame lists all its calls anyway, so counts are added only for longer
                // steps.
                if (frames > 1 && !every_call) {
                    counts.add(s);
                    line["service_counts"] = counts.services;
                    line["sound_counts"] = counts.sound;
                }
            } else if (op == "fpu") {
                // Every later call into the module starts with this control word.
                s.guest().set_x87_control(parse_fpu(st["fpu"].get<std::string>()));
            } else if (op == "click") {
                // is_coordinate has already held both values to int range.
                const int x = st["click"][0].get<int>(), y = st["click"][1].get<int>();
                line["at"] = {x, y};
                const ClickResult r = click_gauge(s, x, y);
                // "area" is null when the click hit no area, and "result" appears only when one
                // was hit.
                line["area"] = r.area ? ojson(*r.area) : ojson(nullptr);
                if (r.area) {
                    line["result"] = r.result;
                }
            } else {
                const std::string routine = st["call"].get<std::string>();
                const uint32_t value = st.contains("value") ? st["value"].get<uint32_t>() : 0;
                line["routine"] = routine;
                // validate accepted only entry reasons and lifecycle names, so when this test
                // fails lifecycle_named below has a value.
                if (const std::optional<uint32_t> reason = entry_reason(routine)) {
                    // The entry routine, as Windows calls it; the value is its third argument.
                    const Session::EntryCall r = s.call_entry(*reason, value);
                    line["result"] = r.result;
                    ojson writes = ojson::array();
                    // Each write the entry routine made to the image is listed as its hex address
                    // and its bytes.
                    for (const auto& [address, bytes] : r.image_writes) {
                        writes.push_back({hex(address), bytes});
                    }
                    line["image_writes"] = writes;
                } else if (*lifecycle_named(routine) == Lifecycle::Generate) {
                    generate_gauge(s, value);
                } else {
                    s.call_lifecycle(*lifecycle_named(routine), value);
                }
            }
            finish_line(s, line, log, out);
            // Expectations are compared with the line just written, services, sound and violations
            // included, because finish_line filled it in place.
            if (hooks.unmet_expectations != nullptr && st.contains("expect")) {
                for (std::string& miss :
                     unmet_expectations(st["expect"], line, "step " + std::to_string(step))) {
                    hooks.unmet_expectations->push_back(std::move(miss));
                }
            }
            if ((op == "frame" || op == "fly") && hooks.after_frames_step) {
                hooks.after_frames_step(step, op, last_frame);
            }
        }

        // The unload line is written only when every step ran without the module breaking.
        line = ojson{{"step", ++step}, {"op", "unload"}};
        stop_gauge(s);
        // Live heap blocks and sound buffers after stopping are counted only under the emulator.
        if (s.emulated()) {
            line["heap_blocks"] = s.win32().heap().live_blocks();
            line["sound_buffers"] = s.sound().live_buffers();
        } else {
            // Windows' own heap and DirectSound keep these to themselves.
            line["heap_blocks"] = EMULATOR_ONLY;
            line["sound_buffers"] = EMULATOR_ONLY;
        }
        finish_line(s, line, log, out);
    } catch (const ModuleBroke&) {
        finish_line(s, line, log, out);
    }
    // The status comes from the whole run's violation log.
    return s.violations().empty() ? 0 : 1;
}

} // namespace gaugehost
