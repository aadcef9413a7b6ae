/*
 * Judges one call's outcome against what the host expected, and keeps a run's violations in
 * bounded memory. check_call reports any stop other than a return as one fatal violation and
 * checks nothing more. After a return, each broken rule is a nonfatal violation. ViolationLog
 * counts every violation but keeps only the first MAX_KEPT, and summary_line reads from those.
 */
#include "host/panel/contract.h"

#include <cstdio>

namespace gaugehost {

namespace {

// Zero-padded to at least four upper-case hex digits, so 0x3F prints as 0x003F; a wider value
// keeps all its digits.
std::string hex16(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

} // namespace

std::vector<Violation> check_call(const CallExpectation& expected, const CallOutcome& outcome) {
    std::vector<Violation> out;
    auto add = [&](const std::string& what, bool fatal) {
        out.push_back({"contract: " + expected.who + " " + what, fatal});
    };
    switch (outcome.stop) {
    case StopKind::Fault:
        add("crashed: " + outcome.message, true);
        return out;
    case StopKind::Budget:
        add("never returned (runaway): " + outcome.message, true);
        return out;
    case StopKind::HostStop:
        add("stopped the run: " + outcome.message, true);
        return out;
    case StopKind::BeyondCpu:
    case StopKind::Refused:
    case StopKind::HostLimit:
        add(outcome.message, true);
        return out;
    case StopKind::Returned:
        break;
    }
    // For a stdcall callee given two dword arguments, 8 bytes are expected; a callee that removes
    // none is reported.
    if (outcome.removed_bytes != int64_t(expected.arg_bytes)) {
        add("removed " + std::to_string(outcome.removed_bytes) + " argument bytes, expected " +
                std::to_string(expected.arg_bytes),
            false);
    }
    for (const std::string& reg : outcome.clobbered) {
        add("did not preserve " + reg, false);
    }
    const int expected_depth = expected.returns_float ? 1 : 0;
    if (outcome.fpu_depth < 0) {
        add("left the x87 stack inconsistent (tags and top disagree)", false);
    } else if (outcome.fpu_depth != expected_depth) {
        add("left " + std::to_string(outcome.fpu_depth) + " value" +
                (outcome.fpu_depth == 1 ? "" : "s") + " on the x87 stack, expected " +
                std::to_string(expected_depth),
            false);
    }
    if (outcome.direction_set) {
        add("returned with the direction flag set", false);
    }
    if (outcome.x87_control != outcome.x87_control_entry) {
        add("changed the x87 control word from " + hex16(outcome.x87_control_entry) + " to " +
                hex16(outcome.x87_control),
            false);
    }
    // XOR keeps the bits that changed and the mask drops all but the control bits, so other MXCSR
    // bits may change freely.
    if ((outcome.mxcsr ^ outcome.mxcsr_entry) & MXCSR_CONTROL_BITS) {
        add("changed MXCSR from " + hex16(outcome.mxcsr_entry) + " to " + hex16(outcome.mxcsr),
            false);
    }
    return out;
}

void ViolationLog::add(Violation v) {
    if (kept_.size() < MAX_KEPT) {
        kept_.push_back(std::move(v));
    }
    // Counted even when it is not kept, so count() can exceed kept().size().
    ++count_;
}

std::string summary_line(const ViolationLog& violations) {
    // With three violations this gives the first message followed by " (and 2 more)".
    if (violations.empty()) {
        return "";
    }
    std::string line = violations.kept().front().message;
    if (violations.count() > 1) {
        line += " (and " + std::to_string(violations.count() - 1) + " more)";
    }
    return line;
}

} // namespace gaugehost
