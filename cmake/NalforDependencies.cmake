# Third-party libraries. Everything comes from Debian packages installed by
# scripts/setup.sh (or from vcpkg with MSVC).
find_package(Threads REQUIRED)

# Header-only libraries. In the MinGW build the system include folder must never
# be on the include path (it would shadow MinGW's own C headers), so each library
# is exposed through a folder that holds only its headers.
function(nalfor_header_only_library target)
  cmake_parse_arguments(H "" "" "LINKS;DIRS" ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${H_DIRS})
  if(NALFOR_WINDOWS)
    # LINKS name the folders of /usr/include that the library owns.
    set(_dir ${CMAKE_BINARY_DIR}/third_party_include/${target})
    file(MAKE_DIRECTORY ${_dir})
    foreach(link IN LISTS H_LINKS)
      file(CREATE_LINK /usr/include/${link} ${_dir}/${link} SYMBOLIC)
    endforeach()
    target_include_directories(${target} SYSTEM INTERFACE ${_dir})
  endif()
endfunction()

if(MSVC)
  find_package(nlohmann_json CONFIG REQUIRED)
  add_library(nalfor_json INTERFACE)
  target_link_libraries(nalfor_json INTERFACE nlohmann_json::nlohmann_json)
  find_package(Eigen3 CONFIG REQUIRED)
  add_library(nalfor_eigen INTERFACE)
  target_link_libraries(nalfor_eigen INTERFACE Eigen3::Eigen)
  find_path(NALFOR_STB_DIR stb/stb_image.h REQUIRED)
  add_library(nalfor_stb INTERFACE)
  target_include_directories(nalfor_stb SYSTEM INTERFACE ${NALFOR_STB_DIR})
else()
  nalfor_header_only_library(nalfor_json LINKS nlohmann)       # <nlohmann/json.hpp>
  nalfor_header_only_library(nalfor_eigen DIRS /usr/include/eigen3) # <Eigen/Dense>
  nalfor_header_only_library(nalfor_stb LINKS stb)             # <stb/stb_image.h>
endif()

# GoogleTest: Debian's prebuilt libraries natively, built from Debian's sources
# for the MinGW build.
if(NALFOR_BUILD_TESTS)
  if(NALFOR_WINDOWS AND NOT MSVC)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
