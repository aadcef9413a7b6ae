// The receiver's click: a 76-byte RIFF WAVE image of 17 mono 8-bit samples at 22050 Hz.
#pragma once

#include <cstdint>
#include <vector>

namespace gaugeart {
std::vector<uint8_t> klick_wave();
}
