// What tells a file rewritten: where it lies (device and inode), its size and when it was
// last written. A build that writes a file anew, or over the old one, changes it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace gaugehost {

using FileStamp = std::tuple<dev_t, ino_t, off_t, int64_t, long>;

// The file's stamp, or none while there is no file there.
std::optional<FileStamp> file_stamp(const std::string& path);

} // namespace gaugehost
