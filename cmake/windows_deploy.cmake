# `cmake --install` lays the Windows launcher out as it ships: the executable,
# Qt's DLLs and the plugins it loads, the compiler's runtime DLLs, qt.conf and
# the art. Qt stays a set of replaceable DLLs beside the executable (LGPL).
install(TARGETS velmora-launcher RUNTIME DESTINATION .)
foreach(lib Core Gui Widgets Svg)
  install(FILES $<TARGET_FILE:Qt5::${lib}> DESTINATION .)
endforeach()

foreach(plugin QWindowsIntegrationPlugin QWindowsVistaStylePlugin QICOPlugin QJpegPlugin QSvgPlugin QSvgIconPlugin)
  if(NOT TARGET Qt5::${plugin})
    message(FATAL_ERROR "Qt has no ${plugin}; the Windows launcher needs it")
  endif()
  get_target_property(location Qt5::${plugin} IMPORTED_LOCATION_RELEASE)
  get_filename_component(type "${location}" DIRECTORY)
  get_filename_component(type "${type}" NAME)
  install(FILES "${location}" DESTINATION ${type})
endforeach()

# Qt's DLLs need the C++ runtime as DLLs too: one copy, shared by all of them.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${dll}")
  endif()
  install(FILES "${path}" DESTINATION .)
endforeach()

# Without it Qt would also look for plugins under the folder it was built in,
# which on a Windows machine is a path any user may create.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/qt.conf DESTINATION .)

install(FILES ${velmora_art} DESTINATION assets)
