file(STRINGS /usr/include/nlohmann/detail/abi_macros.hpp _lines
     REGEX "^#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX REPLACE ".*NLOHMANN_JSON_VERSION_${_part} ([0-9]+).*" "\\1" _${_part} "${_lines}")
endforeach()
set(PACKAGE_VERSION ${_MAJOR}.${_MINOR}.${_PATCH})
include(${CMAKE_CURRENT_LIST_DIR}/sorvel-version-check.cmake)
