# The chip image: firmware.elf with firmware.bin, firmware.hex and firmware.map
# beside it, followed by the size and stack report, which fails the build when
# the image does not fit the chip.

# The optimisation comes from the build type alone (CMakePresets.json): preset
# "target" is Release at -O2 with debug symbols (they take no flash), measured
# against -Os: 38.3 KiB flash instead of 36.7 KiB, a faster capture cycle and a
# shallower worst-case stack, both with room to spare; preset "target-debug" is
# Debug at -Og -g3, for stepping through on a board.
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|Debug)$")
    message(FATAL_ERROR "the chip image is built as Release or Debug (cmake --preset target or target-debug)")
endif()

file(GLOB STARTUP_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Core/Startup/*.s
     ${CMAKE_SOURCE_DIR}/Core/Startup/*.cpp)
file(GLOB PLATFORM_TARGET_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Platform/target/Src/*.cpp)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Core/Startup/stm32g031g8ux_flash.ld)

set(FIRMWARE_COMPILE_OPTIONS
    --specs=nano.specs
    -ffunction-sections -fdata-sections
    # Per-function stack figures and call graphs for the stack report.
    -fstack-usage -fcallgraph-info=su
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
    $<$<NOT:$<COMPILE_LANGUAGE:ASM>>:${WARNINGS}>)

# Every object of the image, kept apart from the link so that the report knows
# exactly which compiler outputs (.su, .ci) belong to it.
add_library(firmware_objects OBJECT ${FIRMWARE_SOURCES} ${STARTUP_SOURCES} ${PLATFORM_TARGET_SOURCES})
if(EXISTS ${FIRMWARE_MAIN})
    target_sources(firmware_objects PRIVATE ${FIRMWARE_MAIN})
endif()
target_include_directories(firmware_objects PRIVATE
    ${FIRMWARE_INCLUDES}
    ${CMAKE_SOURCE_DIR}/Platform/target/Inc)
target_compile_options(firmware_objects PRIVATE ${FIRMWARE_COMPILE_OPTIONS})

if(NOT EXISTS ${FIRMWARE_MAIN})
    message(WARNING "Core/Src/main.cpp is missing: compiling the firmware objects, not linking the image")
    return()
endif()

find_program(PYTHON3 python3 REQUIRED)

add_executable(firmware $<TARGET_OBJECTS:firmware_objects>)
set_target_properties(firmware PROPERTIES
    SUFFIX ".elf"
    LINKER_LANGUAGE CXX
    LINK_DEPENDS ${LINKER_SCRIPT})
target_link_options(firmware PRIVATE
    -T${LINKER_SCRIPT}
    -nostartfiles
    --specs=nano.specs --specs=nosys.specs
    -Wl,--gc-sections
    -Wl,-Map=${CMAKE_BINARY_DIR}/firmware.map
    -Wl,--cref
    -Wl,--fatal-warnings
    -Wl,--no-warn-rwx-segments)

add_custom_command(TARGET firmware POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:firmware> ${CMAKE_BINARY_DIR}/firmware.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:firmware> ${CMAKE_BINARY_DIR}/firmware.hex
    BYPRODUCTS ${CMAKE_BINARY_DIR}/firmware.bin ${CMAKE_BINARY_DIR}/firmware.hex
    VERBATIM)

# The report runs on every build, not only after a relink, so a build never
# looks green while the image does not fit. On failure it also removes the
# image files, so that nothing flashes or runs them.
add_custom_target(firmware_report ALL
    COMMAND ${PYTHON3} ${CMAKE_SOURCE_DIR}/tools/image_report.py
            --elf $<TARGET_FILE:firmware>
            --objdump ${CMAKE_OBJDUMP}
            --remove-on-failure ${CMAKE_BINARY_DIR}/firmware.bin ${CMAKE_BINARY_DIR}/firmware.hex
            --objects $<TARGET_OBJECTS:firmware_objects>
    DEPENDS firmware ${CMAKE_SOURCE_DIR}/tools/image_report.py
    COMMAND_EXPAND_LISTS
    VERBATIM)

# For editors with clangd (see .clangd at the root): the cross compiler's own
# system header folders, which clangd cannot ask it for, in a .clangd beside
# the sources only the chip builds (not tracked: they depend on the compiler).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -mcpu=cortex-m0plus -mthumb --specs=nano.specs -E -x c++ -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE CROSS_SEARCH RESULT_VARIABLE CROSS_SEARCH_STATUS)
if(CROSS_SEARCH_STATUS EQUAL 0 AND CROSS_SEARCH MATCHES "<...> search starts here:\n(.*)\nEnd of search list")
    string(REGEX REPLACE "\n *" ";" CROSS_INCLUDES "${CMAKE_MATCH_1}")
    set(CLANGD_ADD "--target=arm-none-eabi, -nostdinc")
    foreach(dir ${CROSS_INCLUDES})
        string(STRIP "${dir}" dir)
        if(dir)
            get_filename_component(dir "${dir}" REALPATH)
            string(APPEND CLANGD_ADD ", -isystem, ${dir}")
        endif()
    endforeach()
    set(CLANGD_HEAD "# Written by the chip build's configure step (cmake/firmware.cmake): the\n# cross compiler's system headers, for clangd.\n")
    foreach(folder Platform/target Core/Startup)
        file(WRITE ${CMAKE_SOURCE_DIR}/${folder}/.clangd "${CLANGD_HEAD}CompileFlags:\n  Add: [${CLANGD_ADD}]\n")
    endforeach()
    # Of the application's sources only main.cpp is the chip's alone.
    file(WRITE ${CMAKE_SOURCE_DIR}/Core/Src/.clangd
         "${CLANGD_HEAD}If:\n  PathMatch: main\\.cpp\nCompileFlags:\n  Add: [${CLANGD_ADD}]\n")
endif()
