#include "host/script/script.h"

#include <iostream>
#include <map>
#include <set>

#include "host/base/errors.h"
#include "host/base/input_file.h"
#include "host/base/printable.h"
#include "host/script/script_error.h"

namespace gaugehost {

using nlohmann::json;

namespace {

// A tree a failing command leaves to the end of the process (see script_of), kept reachable so
// that no leak checker takes it for lost.
void abandon(json&& tree) {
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
    ScriptChecker(const std::vector<uint8_t>& text, const HostOptions& limits)
        : text_(text), limits_(limits) {}
    ScriptChecker(const ScriptChecker&) = delete;
    ScriptChecker& operator=(const ScriptChecker&) = delete;
    ~ScriptChecker() override {
        if (std::uncaught_exceptions() > 0) {
            abandon(std::move(root_));
        }
    }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
    bool start_object(std::size_t) override {
        nest();
        keys_.emplace_back();
        open_.push_back(place(json::value_t::object));
        return tick();
    }
    bool key(string_t& key) override {
        const size_t nth = ++keys_seen_[key];
        if (!keys_.back().insert(key).second) {
            const std::optional<size_t> at = key_offset(text_, key, nth);
            throw BadInput("malformed script: " + (at ? line_and_column(text_, *at) + ": " : "") +
                           "the key \"" + printable(key) + "\" appears twice in one object");
        }
        member_ = &(*open_.back())[key];
        return tick();
    }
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
    json take() { return std::move(root_); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        throw BadInput("malformed script: " + json_syntax_error(text_, position, e.what()));
    }

  private:
    // Far deeper than any script's three levels; deep enough nesting would exhaust the stack of
    // whatever walks the parsed value.
    static constexpr unsigned MAX_DEPTH = 64;
    void nest() {
        if (++depth_ > MAX_DEPTH) {
            throw BadInput("malformed script: nested deeper than " + std::to_string(MAX_DEPTH) +
                           " levels");
        }
    }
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
    template <class V> bool add(V&& value) {
        place(std::forward<V>(value));
        return tick();
    }
    const std::vector<uint8_t>& text_;
    const HostOptions& limits_;
    std::vector<std::set<std::string>> keys_;
    std::map<std::string, size_t> keys_seen_; // how often each key has come, in the whole text
    unsigned depth_ = 0;
    uint64_t events_ = 0;
    json root_;
    std::vector<json*> open_; // the objects and arrays being read, outermost first
    json* member_ = nullptr;
};

// Turns the checked tree into steps. Each step's part of the tree is freed as it is read, with
// the clock looked at as it goes: taking apart a tree of hundreds of thousands of steps takes
// about as long as building it did, and a run's deadline holds for that too. What is left of
// a tree when a step is refused goes to the end of the process, which follows at once.
Script script_of(json& tree, const HostOptions& limits) {
    if (!tree.is_object() || !tree.contains("steps") || !tree["steps"].is_array()) {
        throw BadInput("malformed script: expected an object with a \"steps\" array");
    }
    Script script;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it.key() != "steps" && it.key() != "install_value") {
            throw BadInput("malformed script: unknown key \"" + printable(it.key()) + "\"");
        }
    }
    if (tree.contains("install_value")) {
        const std::optional<uint32_t> value = dword(tree["install_value"]);
        if (!value) {
            throw BadInput("malformed script: install_value must be a whole number from 0 to "
                           "4294967295");
        }
        script.install_value = *value;
    }
    json& steps = tree["steps"];
    script.steps.reserve(steps.size());
    size_t killed_at = 0; // the step that killed the gauge; 0: installed
    for (json& st : steps) {
        const size_t n = script.steps.size() + 1;
        const std::string where = "step " + std::to_string(n);
        if (n % 4096 == 0) {
            check_deadline(limits, "while checking the script");
        }
        Step step = script_step(st, where);
        st = nullptr;
        const CallStep* call = std::get_if<CallStep>(&step.what);
        if (call && call->lifecycle == Lifecycle::Kill) {
            if (killed_at != 0) {
                throw BadInput("malformed script: " + where +
                               ": kill, but the gauge is not installed (killed before)");
            }
            killed_at = n;
        } else if (call && call->lifecycle == Lifecycle::Install) {
            killed_at = 0;
        } else if (std::holds_alternative<FrameStep>(step.what) && killed_at != 0) {
            // The panel host runs no frame of a gauge it has killed.
            throw BadInput("malformed script: " + where + ": " + step_op(step) +
                           ", but the gauge was killed at step " + std::to_string(killed_at) +
                           " and not installed again");
        }
        script.steps.push_back(std::move(step));
    }
    return script;
}

} // namespace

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
        ScriptChecker checker(text, limits);
        json::sax_parse(text, &checker);
        json tree = checker.take();
        try {
            return script_of(tree, limits);
        } catch (...) {
            abandon(std::move(tree));
            throw;
        }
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

} // namespace gaugehost
