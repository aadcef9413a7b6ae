#include "host/win32/user32.h"

#include "host/win32/guest_text.h"

namespace gaugehost {

namespace {

constexpr Export<User32> EXPORTS[] = {
    stdcall_routine("GetActiveWindow",
                    [](User32& u, RoutineCall&) -> uint32_t { return u.active_window; }),
    // cdecl with a variable list: the caller removes what it pushed, the fixed two
    // arguments and every value after them.
    cdecl_routine("wsprintfA",
                  [](User32& u, RoutineCall& c, uint32_t buffer, uint32_t format) -> uint32_t {
                      const std::string text = format_guest_text(u.guest, format, c.esp() + 12);
                      u.guest.write(buffer, text.c_str(), uint32_t(text.size() + 1));
                      return uint32_t(text.size());
                  }),
};

} // namespace

std::span<const Export<User32>> User32::exports() {
    return EXPORTS;
}

} // namespace gaugehost
