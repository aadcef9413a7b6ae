// The files gaugehost is pointed at, read whole with a size limit, so that a directory, a
// device or a runaway file is refused as bad input instead of failing deep inside a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace gaugehost {

// Far above any gauge module (ours are about 100 KiB) or any script a person writes.
constexpr size_t MAX_MODULE_BYTES = size_t{64} << 20;
constexpr size_t MAX_SCRIPT_BYTES = size_t{16} << 20;

// The bytes of a regular file of at most `limit` bytes; throws BadInput naming `what` and the
// path otherwise.
std::vector<uint8_t> read_input_file(const std::string& path, const std::string& what,
                                     size_t limit);
// The same from a stream (standard input), read up to `limit` bytes.
std::vector<uint8_t> read_input_stream(std::istream& in, const std::string& what, size_t limit);

} // namespace gaugehost
