/*
 * Runs a gauge twice, once as the built .gau inside a gaugehost session and once as its native
 * build linked into the test, and compares the element results each gives frame by frame. A Twin
 * owns both sides: the constructor resets the native globals, points the native import table at
 * the Twin's own service table and starts the guest gauge. fly gives the same aircraft to both,
 * click passes a click that the guest resolved to an area on to the same native mouse record, and
 * frames pairs a guest frame with a native one walked from the element list. frame_differences
 * renders the pair as lines, empty when they agree.
 */
#include "tests/e2e/twin.h"

#include <cstring>
#include <functional>
#include <sstream>

#include "ostrel/receiver.h"
#include "ostrel/sound_player.h"
#include "ranvel/gauge.h"

namespace e2e {

using gaugehost::ElementResult;

std::string gau_path(const std::string& gauge) {
    return std::string(GAU_DIR) + "/" + gauge + ".gau";
}

Aircraft aircraft_at(double lat_deg, double lon_deg, double heading_deg) {
    return {gaugehost::units::latitude_from_degrees(lat_deg),
            gaugehost::units::longitude_from_degrees(lon_deg), heading_deg};
}

namespace {

// Native globals outlive each Twin, so this puts back the module image's state: power off, the
// first entry selected, every element visible and no text buffer.
void reset_ranvel() {
    ranvel::power_state = 0;
    ranvel::selected_index() = 0.0;
    set_hidden(ranvel::bearing_pointer.header, false);
    for (StringElement* e :
         {&ranvel::name_readout, &ranvel::range_readout, &ranvel::number_readout}) {
        set_hidden(e->header, false);
        // The buffers belong to a Twin's text_buffers_, so a pointer left here would outlive them
        // once the Twin is destroyed.
        e->text_buffer = nullptr;
    }
}

void reset_ostrel() {
    ostrel::overlay.source_var.var_value = 0.0;
    ostrel::name_readout.source_vars[0].var_value = 0.0;
    ostrel::map_scale = ostrel::INITIAL_MAP_SCALE;
    ostrel::click_slot = 0; // natively silent: the click is checked on the real module
    for (StringElement* e :
         {&ostrel::name_readout, &ostrel::range_readout, &ostrel::number_readout}) {
        set_hidden(e->header, false);
        e->text_buffer = nullptr;
    }
}

// Every end-to-end run holds the module to the instruction set of the panel host's oldest
// machines, unless a test chooses otherwise.
gaugehost::HostOptions held_to_the_pentium(gaugehost::HostOptions options) {
    // A test's own cpu choice is kept; only an unset one becomes the Pentium.
    if (!options.cpu) {
        options.cpu = gaugehost::Cpu::Pentium;
    }
    return options;
}

// Bits, not values: -0.0 and 0.0 differ, and a NaN equals itself.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string show(double v) {
    std::ostringstream out;
    // Seventeen significant digits are enough to tell apart two doubles that differ only in their
    // last bit.
    out.precision(17);
    out << v;
    return out.str();
}

// The guard bytes follow each native text buffer; any of them changed afterwards means the text
// callback wrote past char_count plus its terminator.
constexpr char TEXT_GUARD = '\xA5';
constexpr size_t TEXT_GUARD_BYTES = 16;

} // namespace

const NativeGauge NATIVE_RANVEL = {&ranvel::import_table, ranvel::element_list, ranvel::mouse_list,
                                   reset_ranvel};
const NativeGauge NATIVE_OSTREL = {&ostrel::import_table, ostrel::element_list, ostrel::mouse_list,
                                   reset_ostrel};

// A size mismatch ends the comparison at once, because the indexes would no longer pair the same
// elements. Otherwise every element is checked for kind, hidden flag, callback names, callback
// values compared bit for bit, and text. For example, 0.0 against -0.0 produces a line.
std::string frame_differences(const std::vector<ElementResult>& guest,
                              const std::vector<ElementResult>& native) {
    std::ostringstream out;
    if (guest.size() != native.size()) {
        out << guest.size() << " elements in the module, " << native.size() << " natively\n";
        return out.str();
    }
    for (size_t i = 0; i < guest.size(); ++i) {
        const ElementResult& g = guest[i];
        const ElementResult& n = native[i];
        const std::string at = "element #" + std::to_string(i) + ": ";
        if (g.kind != n.kind) {
            out << at << "kind " << g.kind << " vs " << n.kind << "\n";
        }
        if (g.hidden != n.hidden) {
            out << at << "hidden " << g.hidden << " vs " << n.hidden << "\n";
        }
        if (g.values.size() != n.values.size()) {
            out << at << g.values.size() << " callback results vs " << n.values.size() << "\n";
        } else {
            for (size_t v = 0; v < g.values.size(); ++v) {
                if (g.values[v].first != n.values[v].first ||
                    !same_bits(g.values[v].second, n.values[v].second)) {
                    out << at << g.values[v].first << " " << show(g.values[v].second) << " vs "
                        << n.values[v].first << " " << show(n.values[v].second) << "\n";
                }
            }
        }
        if (g.text != n.text) {
            out << at << "text '" << g.text.value_or("(none)") << "' vs '"
                << n.text.value_or("(none)") << "'\n";
        }
    }
    return out.str();
}

Twin::Twin(const std::string& gauge, const NativeGauge& native,
           const gaugehost::HostOptions& options)
    : session_(gau_path(gauge), held_to_the_pentium(options)), native_(native) {
    // The reset and the service table come before the guest starts, so native state is fresh
    // before any native callback can run.
    native_.reset();
    native_.import_table->services = &services_.table;
    gaugehost::start_gauge(session_);
}

Twin::~Twin() {
    native_.reset();
    native_.import_table->services = nullptr;
}

void Twin::fly(const Aircraft& a) {
    aircraft_ = a;
    session_.vars[gaugehost::units::LATITUDE] = a.latitude;
    session_.vars[gaugehost::units::LONGITUDE] = a.longitude;
    session_.vars[gaugehost::units::HEADING] = a.heading;
    services_.latitude = a.latitude;
    services_.longitude = a.longitude;
    services_.heading = a.heading;
}

std::optional<int> Twin::click(int x, int y) {
    const gaugehost::ClickResult r = gaugehost::click_gauge(session_, x, y);
    if (r.area) {
        // The guest decides whether the click hit anything; the native handler with the same
        // record index is called only on a hit, with 0 and MOUSE_LEFT_CLICK.
        native_.mouse_list[*r.area].handler(0, MOUSE_LEFT_CLICK);
    }
    return r.area;
}

std::vector<ElementResult> Twin::native_frame(NativeMaths maths) {
    // native_maths is a global; Restore puts it back to Library when the function leaves, even by
    // an exception, so the next frame is not left on the chosen maths.
    native_maths = maths;
    struct Restore {
        ~Restore() { native_maths = NativeMaths::Library; }
    } restore;
    // What the host puts into a slot with a variable before the element's callbacks run.
    auto fill = [this](ModuleVar& slot) {
        switch (slot.var_id) {
        case 0:
            break; // module storage
        case gaugehost::units::LATITUDE:
            slot.var_value = aircraft_.latitude;
            break;
        case gaugehost::units::LONGITUDE:
            slot.var_value = aircraft_.longitude;
            break;
        case gaugehost::units::HEADING:
            slot.var_value = aircraft_.heading;
            break;
        default:
            slot.var_value = 0.0;
            break;
        }
    };
    std::vector<ElementResult> results;
    size_t strings = 0;
    // The walk is depth-first and pre-order, and each result's index is its place in that order.
    // That is the tree order the tests' element constants count in.
    std::function<void(ElementHeader*)> visit = [&](ElementHeader* e) {
        ElementResult r;
        r.index = static_cast<int>(results.size());
        r.kind = e->element_type;
        auto call = [&](const char* name, ElementCallback fn, ModuleVar& slot) {
            if (fn != nullptr) {
                r.values.emplace_back(name, fn(&slot));
            }
        };
        // A needle and an icon: one slot and its value callback.
        auto one_value = [&](auto& element) {
            fill(element.source_var);
            call("value_callback", element.value_callback, element.source_var);
        };
        switch (e->element_type) {
        case ELEMENT_NEEDLE:
            one_value(*reinterpret_cast<NeedleElement*>(e));
            break;
        case ELEMENT_ICON:
            one_value(*reinterpret_cast<IconElement*>(e));
            break;
        case ELEMENT_SLIDER: {
            auto& s = *reinterpret_cast<SliderElement*>(e);
            // All of an element's slots are filled before any of its callbacks runs.
            fill(s.y_source_var);
            fill(s.x_source_var);
            call("x_callback", s.x_callback, s.x_source_var);
            call("y_callback", s.y_callback, s.y_source_var);
            break;
        }
        case ELEMENT_SPRITE: {
            auto& s = *reinterpret_cast<SpriteElement*>(e);
            fill(s.y_source_var);
            fill(s.rotation_source_var);
            fill(s.x_source_var);
            call("x_callback", s.x_callback, s.x_source_var);
            call("y_callback", s.y_callback, s.y_source_var);
            call("rotation_callback", s.rotation_callback, s.rotation_source_var);
            break;
        }
        case ELEMENT_STRING: {
            auto& s = *reinterpret_cast<StringElement*>(e);
            for (ModuleVar& slot : s.source_vars) {
                fill(slot);
            }
            // A buffer is added only when a frame has more string elements than any frame before
            // it; otherwise the earlier one is reused.
            if (strings == text_buffers_.size()) {
                text_buffers_.emplace_back();
            }
            std::vector<char>& buffer = text_buffers_[strings++];
            // Worked example: a char_count of 3 gives 4 zeroed bytes followed by 16 guard bytes,
            // 20 in all.
            const size_t size = static_cast<size_t>(s.char_count) + 1;
            buffer.assign(size + TEXT_GUARD_BYTES, TEXT_GUARD);
            std::fill(buffer.begin(), buffer.begin() + static_cast<long>(size), '\0');
            s.text_buffer = buffer.data();
            if (s.text_callback != nullptr) {
                r.values.emplace_back("text_callback", s.text_callback(0));
                // strnlen is bounded by size, so a text with no terminator still stops inside the
                // buffer. The substr then keeps at most char_count characters.
                const std::string text(buffer.data(), strnlen(buffer.data(), size));
                r.text = text.substr(0, size - 1);
                for (size_t i = size; i < buffer.size(); ++i) {
                    if (buffer[i] != TEXT_GUARD) {
                        r.text = "(wrote past its buffer)";
                    }
                }
            }
            break;
        }
        default:
            break;
        }
        // The hidden flag is read after the callbacks because they can change it, as the power
        // switch does.
        r.hidden = (e->image_flags & HIDDEN_BIT) != 0;
        results.push_back(std::move(r));
        if (e->next_elements != nullptr) {
            for (ElementHeader* const* child = e->next_elements; *child != nullptr; ++child) {
                visit(*child);
            }
        }
    };
    // Both the root list and each next_elements array end at a null pointer.
    for (ElementHeader* const* root = native_.element_list; *root != nullptr; ++root) {
        visit(*root);
    }
    return results;
}

Twin::Frames Twin::frames(NativeMaths maths) {
    Frames f;
    // The guest frame runs before the native one.
    f.guest = guest_frame();
    f.native = native_frame(maths);
    return f;
}

} // namespace e2e
