# Options every product target shares, and the helpers that declare one target per room.

# What the product's own targets add to the warnings every target has.
add_library(velmora_product_options INTERFACE)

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
