# Writes a C++ source that holds files as byte arrays: the served page of gaugehost.
#   cmake -DOUT=file.cpp -DDIR=dir "-DFILES=a.html;b.js" -P EmbedFiles.cmake
set(arrays "")
set(entries "")
set(n 0)
foreach(name ${FILES})
    file(READ "${DIR}/${name}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
           bytes "${bytes}")
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    else()
        set(type "application/octet-stream")
    endif()
    string(APPEND arrays "const unsigned char file${n}[] = {\n${bytes}};\n")
    string(APPEND entries
           "        {\"/${name}\", \"${type}\", {reinterpret_cast<const char*>(file${n}), sizeof file${n}}},\n")
    math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Generated from host/commands/serve_page/ by cmake/EmbedFiles.cmake.
#include \"host/commands/serve.h\"

namespace gaugehost {
namespace {
${arrays}} // namespace

const std::vector<ServeAsset>& serve_assets() {
    static const std::vector<ServeAsset> assets{
${entries}    };
    return assets;
}

} // namespace gaugehost
")
# Only a changed file is replaced, so that an unchanged page rebuilds nothing.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
