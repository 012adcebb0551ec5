# kelvorn_shared_library(NAME EXPORTS sym1 sym2 ...)
# Makes lib<NAME>.so visible only through the listed symbols.
function(kelvorn_export_only target)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  list(JOIN ARGN ";\n    " symbols)
  file(WRITE ${map} "{\n  global:\n    ${symbols};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}" ${KELVORN_NO_UNDEFINED})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
endfunction()

# Sources of one folder, picked up as files are added.
function(kelvorn_sources out dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
