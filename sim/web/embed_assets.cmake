# Writes a C++ source that holds the page's files as byte arrays, with the
# table sim::web::assets() (see assets.h): every file of PAGE_DIR. Run as
#   cmake -DOUTPUT=file.cpp -DPAGE_DIR=dir -P embed_assets.cmake
file(GLOB FILES RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT FILES)
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
    file(READ "${PAGE_DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the initializer into lines of 32 bytes.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n    " bytes "${bytes}")
    if(name MATCHES "\\.html$")
        set(mime "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(mime "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(mime "text/css; charset=utf-8")
    elseif(name MATCHES "\\.svg$")
        set(mime "image/svg+xml")
    else()
        set(mime "application/octet-stream")
    endif()
    string(APPEND body "const unsigned char asset_${index}[] = {\n    ${bytes}0};\n")
    string(APPEND table "    {\"${name}\", \"${mime}\", asset_${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from sim/web/page/ by embed_assets.cmake; do not edit.\n"
    "#include \"web/assets.h\"\n\nnamespace sim::web {\nnamespace {\n${body}\n"
    "const Asset kAssets[] = {\n${table}};\n}  // namespace\n\n"
    "std::span<const Asset> assets() { return kAssets; }\n\n}  // namespace sim::web\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
