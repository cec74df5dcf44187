# morvik_folder_library(NAME [DEPS ...])
# One static library per source folder, made of every .cpp in it. Headers are
# included by their path below src/, e.g. #include "common/strings.h".
function(morvik_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# morvik_component(NAME SOURCES... [LIBS ...])
# A shared object that the platform loader finds by its Windows name
# (Sealkit.dll -> libsealkit.so) in the component folder.
function(morvik_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib" C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/components)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY MORVIK_COMPONENTS ${name})
endfunction()

# morvik_version_block(TARGET DESCRIPTION text ORIGINAL name VERSION text
#                      [LANGUAGE number] [CODEPAGE number])
# Embeds a version block in the ELF section ".morvik_version" of an executable
# or shared object: the string values "FileDescription", "OriginalFilename" and
# "FileVersion" (stored as UTF-16) under one translation (default: language
# 1033, code page 1200) and the translation table. The block's layout is
# described in src/platform/loader/version_resource.h.
function(morvik_version_block target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;ORIGINAL;VERSION;LANGUAGE;CODEPAGE" "" ${ARGN})
  if(NOT DEFINED ARG_LANGUAGE)
    set(ARG_LANGUAGE 1033)
  endif()
  if(NOT DEFINED ARG_CODEPAGE)
    set(ARG_CODEPAGE 1200)
  endif()
  math(EXPR language_hex "${ARG_LANGUAGE}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR codepage_hex "${ARG_CODEPAGE}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${language_hex}" 2 -1 language_hex)
  string(SUBSTRING "${codepage_hex}" 2 -1 codepage_hex)
  string(TOLOWER "0000${language_hex}" language_hex)
  string(TOLOWER "0000${codepage_hex}" codepage_hex)
  string(LENGTH "${language_hex}" length)
  math(EXPR start "${length} - 4")
  string(SUBSTRING "${language_hex}" ${start} 4 language_hex)
  string(LENGTH "${codepage_hex}" length)
  math(EXPR start "${length} - 4")
  string(SUBSTRING "${codepage_hex}" ${start} 4 codepage_hex)
  set(MORVIK_VB_TRANSLATION "${language_hex}${codepage_hex}")
  set(MORVIK_VB_LANGUAGE "${ARG_LANGUAGE}")
  set(MORVIK_VB_CODEPAGE "${ARG_CODEPAGE}")

  # The values become C++ UTF-16 literals.
  foreach(field DESCRIPTION ORIGINAL VERSION)
    set(value "${ARG_${field}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\r" "\\r" value "${value}")
    string(REPLACE "\t" "\\t" value "${value}")
    set(MORVIK_VB_${field} "${value}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${target}" MORVIK_VB_NAME)

  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_block.cpp")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT [==[
// Made by morvik_version_block for @target@; do not edit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

struct Entry {
    std::string_view key;
    std::u16string_view text; // the value when type is 1
    std::uint16_t type;
};

constexpr char16_t kTranslation[] = {@MORVIK_VB_LANGUAGE@, @MORVIK_VB_CODEPAGE@};

constexpr Entry kEntries[] = {
    {"\\VarFileInfo\\Translation", std::u16string_view(kTranslation, 2), 0},
    {"\\StringFileInfo\\@MORVIK_VB_TRANSLATION@\\FileDescription", u"@MORVIK_VB_DESCRIPTION@", 1},
    {"\\StringFileInfo\\@MORVIK_VB_TRANSLATION@\\OriginalFilename", u"@MORVIK_VB_ORIGINAL@", 1},
    {"\\StringFileInfo\\@MORVIK_VB_TRANSLATION@\\FileVersion", u"@MORVIK_VB_VERSION@", 1},
};

constexpr std::size_t Padded(std::size_t n) { return (n + 3) / 4 * 4; }
constexpr std::size_t ValueLength(const Entry& e) { return (e.text.size() + (e.type == 1 ? 1 : 0)) * 2; }

constexpr std::size_t BlockSize() {
    std::size_t size = 12;
    for (const Entry& e : kEntries)
        size += 8 + Padded(e.key.size()) + Padded(ValueLength(e));
    return size;
}

constexpr std::array<unsigned char, BlockSize()> Build() {
    std::array<unsigned char, BlockSize()> out{};
    std::size_t at = 0;
    auto put16 = [&](std::size_t value) {
        out[at++] = static_cast<unsigned char>(value & 0xFF);
        out[at++] = static_cast<unsigned char>((value >> 8) & 0xFF);
    };
    auto put32 = [&](std::size_t value) {
        put16(value & 0xFFFF);
        put16((value >> 16) & 0xFFFF);
    };
    out[at++] = 'M';
    out[at++] = 'V';
    out[at++] = 'V';
    out[at++] = 'B';
    put16(1);
    put16(sizeof(kEntries) / sizeof(kEntries[0]));
    put32(BlockSize());
    for (const Entry& e : kEntries) {
        put16(e.key.size());
        put16(e.type);
        put32(ValueLength(e));
        std::size_t start = at;
        for (char c : e.key)
            out[at++] = static_cast<unsigned char>(c);
        at = start + Padded(e.key.size());
        start = at;
        for (char16_t c : e.text)
            put16(c);
        at = start + Padded(ValueLength(e));
    }
    return out;
}

[[gnu::used, gnu::retain, gnu::section(".morvik_version")]] alignas(4) const std::array<unsigned char, BlockSize()>
    morvik_version_block_@MORVIK_VB_NAME@ = Build();

} // namespace
]==])
  target_sources(${target} PRIVATE "${source}")
endfunction()
