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
    # Built with the tests' light optimisation: at -O3, gmock-all is the slowest object of the build.
    foreach(_gtest_target gtest gtest_main gmock gmock_main)
      target_compile_options(${_gtest_target} PRIVATE -O1)
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

# PortAudio, as target nalfor_portaudio: Debian's portaudio19-dev on Linux, the
# static build of scripts/build-deps.sh for MinGW, vcpkg's port with MSVC.
add_library(nalfor_portaudio INTERFACE)
if(MSVC)
  find_package(portaudio CONFIG QUIET)
  if(TARGET portaudio_static)
    target_link_libraries(nalfor_portaudio INTERFACE portaudio_static)
  elseif(TARGET portaudio)
    target_link_libraries(nalfor_portaudio INTERFACE portaudio)
  else()
    find_package(PortAudio CONFIG REQUIRED)
    target_link_libraries(nalfor_portaudio INTERFACE PortAudio::portaudio)
  endif()
elseif(NALFOR_WINDOWS)
  set(NALFOR_MINGW_PORTAUDIO_DIR ${PROJECT_SOURCE_DIR}/build/deps/mingw-portaudio
      CACHE PATH "PortAudio built for MinGW by scripts/build-deps.sh")
  if(NOT EXISTS ${NALFOR_MINGW_PORTAUDIO_DIR}/lib/libportaudio.a)
    message(FATAL_ERROR "PortAudio for MinGW not found in ${NALFOR_MINGW_PORTAUDIO_DIR}: run scripts/build-deps.sh")
  endif()
  add_library(nalfor_portaudio_static STATIC IMPORTED)
  set_target_properties(nalfor_portaudio_static PROPERTIES
    IMPORTED_LOCATION ${NALFOR_MINGW_PORTAUDIO_DIR}/lib/libportaudio.a
    INTERFACE_LINK_LIBRARIES "winmm;ole32;uuid;setupapi")
  target_include_directories(nalfor_portaudio SYSTEM INTERFACE ${NALFOR_MINGW_PORTAUDIO_DIR}/include)
  target_link_libraries(nalfor_portaudio INTERFACE nalfor_portaudio_static)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NALFOR_PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
  target_link_libraries(nalfor_portaudio INTERFACE PkgConfig::NALFOR_PORTAUDIO)
endif()
