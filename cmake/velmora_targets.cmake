# Options every product target shares, and the helpers that declare one target per room.

# What the product's own targets add to the warnings every target has, and the
# hardening of what ships: the launcher faces a hostile network and the service
# the open internet. Tests and benchmarks keep the plain warnings.
add_library(velmora_product_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(velmora_product_options INTERFACE
    -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Woverloaded-virtual
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
    -fstack-protector-strong)
  # Fortification needs the optimiser; a Debug build goes without it, and so does
  # a fuzz build: the checked copies of memcpy and the like slip past ASan's own checks.
  if(NOT VELMORA_FUZZ)
    target_compile_options(velmora_product_options INTERFACE
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
  endif()
  if(WIN32)
    # mingw-w64 keeps the stack protector's and fortify's runtime in libssp: linked in, so that
    # no further DLL ships. ASLR with high entropy and DEP for the executables.
    target_link_libraries(velmora_product_options INTERFACE -l:libssp.a)
    target_link_options(velmora_product_options INTERFACE
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  else()
    target_link_options(velmora_product_options INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

# velmora_add_room(TARGET SOURCES... [PAIRS base...] [DEPS target...]): one static library for
# one folder. A PAIRS base adds base_win.cpp on Windows and base_posix.cpp elsewhere.
function(velmora_add_room name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PAIRS;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(base ${ARG_PAIRS})
    if(WIN32)
      list(APPEND sources ${base}_win.cpp)
    else()
      list(APPEND sources ${base}_posix.cpp)
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velmora_product_options)
endfunction()
