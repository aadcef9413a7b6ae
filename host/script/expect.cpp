/*
 * Checks a script step's "expect" object in two passes before anything runs, then compares it with
 * the JSON line reported after the step. check_expectations validates the object's shape against
 * the step's op alone. check_expectations_fit validates it against a loaded gauge's element
 * numbers, element kinds and clickable mouse records. unmet_expectations collects every mismatch
 * against the reported line. It relies on the first check having passed: element keys are digits,
 * and the only keys are elements, area, result, services and sound.
 */
#include "host/script/expect.h"

#include <algorithm>

#include "host/base/errors.h"
#include "host/base/printable.h"
#include "host/panel/records.h"

namespace gaugehost {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Two overloads because the reported line is ordered_json and the expectation plain json. Both
// print compactly, replace bad UTF-8 and pass through printable, so messages and text comparisons
// share one form.
std::string shown(const ojson& v) {
    return printable(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string shown(const json& v) {
    return printable(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Needs exactly two numbers, low first; [5, 3] is no range, so check_expectations rejects it as an
// element field.
bool is_range(const json& v) {
    return v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number() &&
           v[0].get<double>() <= v[1].get<double>();
}

// A reported value against an expected one: a [low, high] range holds any number within it.
bool meets(const ojson& got, const json& want) {
    // With want [40, 50], a reported 40, 45.5 or 50 meets it; 50.1, or the text "45", does not.
    if (is_range(want)) {
        return got.is_number() && got.get<double>() >= want[0].get<double>() &&
               got.get<double>() <= want[1].get<double>();
    }
    // Numbers compare by value, so an expected 5 meets a reported 5.0.
    if (want.is_number() && got.is_number()) {
        return got.get<double>() == want.get<double>();
    }
    // Texts, flags and null compare by their printed form; an expected null area meets a reported
    // null.
    return shown(got) == shown(want);
}

// How often each name was called in the step: the counts of a many-frame step, or its list.
uint64_t calls_of(const ojson& line, const char* list, const char* counts, const char* field,
                  const std::string& name) {
    // A step of more than one frame, listing only its last frame, reports a counts object, which
    // takes precedence over the list. With {"Play": 2}, "Play" gives 2 and an absent name gives 0.
    if (line.contains(counts)) {
        const ojson& c = line[counts];
        return c.contains(name) ? c[name].get<uint64_t>() : 0;
    }
    // A line with neither a counts object nor a list reports no calls, so any name counts 0.
    if (!line.contains(list)) {
        return 0;
    }
    // Otherwise each listed call whose field equals the name counts once.
    return uint64_t(std::count_if(line[list].begin(), line[list].end(),
                                  [&](const ojson& call) { return call[field] == name; }));
}

} // namespace

void check_expectations(const json& expect, const std::string& op, const std::string& where) {
    // fail always throws, so the first problem found ends the check.
    const auto fail = [&](const std::string& what) { throw BadInput(where + ": expect: " + what); };
    if (!expect.is_object() || expect.empty()) {
        fail("expect takes an object such as {\"area\": 2}");
    }
    // Only frame and fly steps report elements.
    const bool frames = op == "frame" || op == "fly";
    for (auto e = expect.begin(); e != expect.end(); ++e) {
        const std::string& key = e.key();
        const json& v = e.value();
        if (key == "elements") {
            if (!frames) {
                fail("elements can be expected only of a frame or fly step");
            }
            if (!v.is_object()) {
                fail("elements takes an object such as {\"3\": {\"text\": \"  5.2\"}}");
            }
            for (auto el = v.begin(); el != v.end(); ++el) {
                const std::string& n = el.key();
                // One to four ASCII digits, so std::stoi in the later passes always succeeds and
                // fits an int; "0012" passes and names element 12.
                if (n.empty() || n.size() > 4 ||
                    !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                    fail("\"" + printable(n) + "\" is no element number");
                }
                if (!el.value().is_object() || el.value().empty()) {
                    fail("element " + n + " takes an object such as {\"hidden\": false}");
                }
                for (auto f = el.value().begin(); f != el.value().end(); ++f) {
                    const json& want = f.value();
                    // Limits each field to what meets can compare: a number, a range, a text or a
                    // flag.
                    if (!(want.is_number() || want.is_string() || want.is_boolean() ||
                          is_range(want))) {
                        fail("element " + n + " " + printable(f.key()) +
                             ": expect a number, a [low, high] range, a text or true/false");
                    }
                }
            }
        } else if (key == "area") {
            if (op != "click") {
                fail("area can be expected only of a click step");
            }
            // A negative or fractional area is rejected; null means the click should hit no
            // handler.
            if (!v.is_null() && !v.is_number_unsigned()) {
                fail("area is a mouse record number, or null for none");
            }
        } else if (key == "result") {
            if (op != "click" && op != "call") {
                fail("result can be expected only of a click or call step");
            }
            // Any integer, negative included; 2.5 is rejected.
            if (!v.is_number_integer()) {
                fail("result is a whole number");
            }
        } else if (key == "services" || key == "sound") {
            if (!v.is_object()) {
                fail(key + " takes an object of names and counts such as {\"Play\": 1}");
            }
            for (auto c = v.begin(); c != v.end(); ++c) {
                if (!c.value().is_number_unsigned()) {
                    fail(key + " " + printable(c.key()) + ": a count is a whole number, 0 or more");
                }
            }
        } else {
            // Any key outside the five handled above is rejected, naming them.
            fail("no \"" + printable(key) + "\" (elements, area, result, services, sound)");
        }
    }
}

// Expects an object that already passed check_expectations, whose digit-only element keys
// std::stoi below reads.
void check_expectations_fit(const json& expect, size_t step, const GaugeShape& gauge) {
    // Joins the items with ", ": {"1", "3"} gives "1, 3"; none gives "none".
    const auto listed = [](const auto& items) {
        std::string text;
        for (const auto& item : items) {
            text += (text.empty() ? "" : ", ") + std::string(item);
        }
        return text.empty() ? std::string("none") : text;
    };
    // The element numbers and area lists are built only for the error messages below.
    std::vector<std::string> numbers;
    for (const auto& [index, kind] : gauge.elements) {
        numbers.push_back(std::to_string(index));
    }
    std::vector<std::string> areas;
    for (const int a : gauge.areas) {
        areas.push_back(std::to_string(a));
    }
    const std::string where = "step " + std::to_string(step) + ": expect: ";
    if (expect.contains("elements")) {
        for (auto el = expect["elements"].begin(); el != expect["elements"].end(); ++el) {
            const auto found = gauge.elements.find(std::stoi(el.key()));
            if (found == gauge.elements.end()) {
                throw BadInput(where + "elements: the gauge has no element " + el.key() +
                               " (its elements: " + listed(numbers) + ")");
            }
            // Every element may report hidden and kind, plus the fields element_fields gives for
            // its kind.
            std::vector<const char*> fields = {"hidden", "kind"};
            for (const char* f : element_fields(found->second)) {
                fields.push_back(f);
            }
            for (auto f = el.value().begin(); f != el.value().end(); ++f) {
                if (std::find(fields.begin(), fields.end(), f.key()) == fields.end()) {
                    throw BadInput(where + "elements: " + el.key() + ": a " +
                                   element_kind_name(found->second) + " reports no \"" +
                                   printable(f.key()) + "\" (it reports " + listed(fields) + ")");
                }
            }
        }
    }
    // A null area names no record, so only a number is looked up.
    if (expect.contains("area") && expect["area"].is_number_unsigned()) {
        const uint64_t area = expect["area"].get<uint64_t>();
        if (std::find_if(gauge.areas.begin(), gauge.areas.end(),
                         [&](int a) { return uint64_t(a) == area; }) == gauge.areas.end()) {
            throw BadInput(where + "area: the gauge has no mouse record " + std::to_string(area) +
                           " whose handler a click runs (" +
                           (areas.empty()
                                ? std::string("it has none: expect null")
                                : "its records: " + listed(areas) + ", or null for none") +
                           ")");
        }
    }
}

// Collects misses rather than throwing, so every miss of a step is listed; an empty vector means
// all were met.
std::vector<std::string> unmet_expectations(const json& expect, const ojson& line,
                                            const std::string& where) {
    std::vector<std::string> unmet;
    const auto miss = [&](const std::string& what, const json& want, const std::string& got) {
        unmet.push_back(where + ": " + what + " is " + got + ", expected " + shown(want));
    };
    for (auto e = expect.begin(); e != expect.end(); ++e) {
        const std::string& key = e.key();
        const json& want = e.value();
        if (key == "elements") {
            for (auto el = want.begin(); el != want.end(); ++el) {
                const int index = std::stoi(el.key());
                const ojson* reported = nullptr;
                if (line.contains("elements")) {
                    // If an element is reported twice, the last entry is the one compared.
                    for (const ojson& r : line["elements"]) {
                        if (r["element"] == index) {
                            reported = &r;
                        }
                    }
                }
                for (auto f = el.value().begin(); f != el.value().end(); ++f) {
                    const std::string what = "element " + el.key() + " " + printable(f.key());
                    // An absent element or field reads "not reported" instead of being compared.
                    if (reported == nullptr || !reported->contains(f.key())) {
                        miss(what, f.value(), "not reported");
                    } else if (!meets((*reported)[f.key()], f.value())) {
                        miss(what, f.value(), shown((*reported)[f.key()]));
                    }
                }
            }
        } else if (key == "area" || key == "result") {
            // value yields null for an absent key. A click that hit no area reports no "result",
            // so an expected result 0 shows as "none".
            const ojson got = line.value(key, ojson(nullptr));
            if (!meets(got, want)) {
                miss(key == "area" ? "the area clicked" : "the result", want,
                     got.is_null() ? "none" : shown(got));
            }
        } else {
            // Covers services and sound, the only keys left after check_expectations.
            const bool services = key == "services";
            for (auto c = want.begin(); c != want.end(); ++c) {
                const uint64_t n =
                    services ? calls_of(line, "services", "service_counts", "service", c.key())
                             : calls_of(line, "sound", "sound_counts", "method", c.key());
                // Counts must match exactly; {"Play": 0} checks that Play was never called.
                if (n != c.value().get<uint64_t>()) {
                    miss("the count of " + std::string(services ? "service " : "sound ") +
                             printable(c.key()) + " calls",
                         c.value(), std::to_string(n));
                }
            }
        }
    }
    return unmet;
}

} // namespace gaugehost
