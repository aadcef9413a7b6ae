/*
 * Formats text for the guest by reading a wsprintf-style format string from guest memory and
 * letting the shared formatter pull each argument on demand through GuestArgs, which walks
 * consecutive 32-bit slots from the given address. String arguments are guest pointers read with a
 * length cap, and wide strings are narrowed to one byte per character.
 */
#include "host/win32/guest_text.h"

#include <algorithm>

#include "frame/wsprintf/wsprintf_format.h"

namespace gaugehost {

namespace {

constexpr uint32_t MAX_TEXT = 4096; // of a format, or of a string argument

// Reads wsprintf-style arguments from guest memory, one 32-bit slot each.
class GuestArgs final : public WsprintfArgs {
  public:
    GuestArgs(const Guest& g, uint32_t at) : guest_(g), at_(at) {}
    uint32_t next_u32() override {
        const uint32_t v = guest_.read32(at_);
        // Every argument, whatever its kind, moves the cursor by one 4-byte slot, so the next call
        // reads the following argument.
        at_ += 4;
        return v;
    }
    std::string next_string(size_t max_chars) override {
        const uint32_t p = next_u32();
        // A null pointer prints as "(null)" instead of being read, and any other read is capped at
        // the smaller of the formatter's limit and MAX_TEXT.
        return p == 0 ? "(null)"
                      : guest_.read_cstring(p, uint32_t(std::min<size_t>(max_chars, MAX_TEXT)));
    }
    std::string next_wide_string(size_t max_chars) override {
        const uint32_t p = next_u32();
        if (p == 0) {
            return "(null)";
        }
        std::string out;
        for (size_t i = 0; i < max_chars && i < MAX_TEXT; ++i) {
            uint8_t c[2];
            guest_.read(p + uint32_t(2 * i), c, 2);
            // The little-endian UTF-16 unit is built from two bytes, and a unit above 0xFF cannot
            // fit the narrow output, so 0x263A becomes '?' while 0x41 stays 'A'.
            const uint16_t ch = uint16_t(c[0] | c[1] << 8);
            if (ch == 0) {
                break;
            }
            out.push_back(ch > 0xFF ? '?' : static_cast<char>(ch));
        }
        return out;
    }

  private:
    const Guest& guest_;
    uint32_t at_;
};

} // namespace

std::string format_guest_text(const Guest& guest, uint32_t format, uint32_t args) {
    const std::string fmt = guest.read_cstring(format, MAX_TEXT);
    GuestArgs list(guest, args);
    return wsprintf_format(fmt.c_str(), list);
}

} // namespace gaugehost
