// wsprintfA for the Linux build, on the shared formatting core.
#include <cstdarg>
#include <cstring>

#include "frame/win32.h"
#include "frame/wsprintf/wsprintf_format.h"

namespace {

// Hands the shared formatter its arguments straight off a C variable argument list, one va_arg per
// request, so the format alone decides how many are read and of what type.
class VaListArgs final : public WsprintfArgs {
  public:
    // Keeps a reference, so each read advances the list that wsprintfA started and later ends.
    explicit VaListArgs(va_list& list) : list_(list) {}

    uint32_t next_u32() override { return va_arg(list_, uint32_t); }

    std::string next_string(size_t max_chars) override {
        const char* s = va_arg(list_, const char*);
        if (s == nullptr) {
            return "(null)";
        }
        std::string out;
        for (size_t i = 0; i < max_chars && s[i] != '\0'; ++i) {
            out.push_back(s[i]);
        }
        return out;
    }

    std::string next_wide_string(size_t max_chars) override {
        const char16_t* s = va_arg(list_, const char16_t*);
        if (s == nullptr) {
            return "(null)";
        }
        std::string out;
        for (size_t i = 0; i < max_chars && s[i] != u'\0'; ++i) {
            // Narrowing works on each 16-bit unit: units 0x41 and 0x100 become "A?".
            out.push_back(s[i] > 0xFF ? '?' : static_cast<char>(s[i]));
        }
        return out;
    }

  private:
    va_list& list_;
};

} // namespace

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    va_list list;
    va_start(list, format);
    VaListArgs args(list);
    const std::string text = wsprintf_format(format, args);
    va_end(list);
    // The buffer needs room for the text plus its terminator, at most WSPRINTF_BUFFER_BYTES bytes,
    // since the formatter returns at most one less.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}
