/*
 * Reads the stamp with stat(2), which follows symbolic links; any stat failure, not just a missing
 * file, gives no stamp.
 */
#include "host/base/file_stamp.h"

#include <sys/stat.h>

namespace gaugehost {

std::optional<FileStamp> file_stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileStamp{st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec),
                     st.st_mtim.tv_nsec};
}

} // namespace gaugehost
