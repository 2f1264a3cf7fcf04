# zo_export_map(<target> <map file>): the shared library exports exactly the
# symbols its linker version script names. Default visibility alone lets
# standard-library template instances out, since the standard headers mark
# them visible.
function(zo_export_map target map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
