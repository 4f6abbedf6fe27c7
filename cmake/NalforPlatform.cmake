# Which build this is, and the flags every target shares.
if(WIN32)
  set(NALFOR_WINDOWS ON)
else()
  set(NALFOR_WINDOWS OFF)
endif()

if(MSVC)
  add_compile_options(/W4 /permissive- /utf-8 /EHsc)
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
else()
  add_compile_options(-Wall -Wextra)
  if(NALFOR_WINDOWS)
    add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _WIN32_WINNT=0x0A00)
    # The product needs only the system DLLs next to it.
    add_link_options(-static -static-libgcc -static-libstdc++)
  endif()
endif()

# Sanitizer builds (linux-asan, linux-tsan presets).
set(NALFOR_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(NALFOR_SANITIZE)
  add_compile_options(-fsanitize=${NALFOR_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${NALFOR_SANITIZE})
endif()
