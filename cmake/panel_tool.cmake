# plc_panel_tool(target): a program that runs on a panel, beside the panel's
# runtime. Panels run old images, so it links libstdc++ and libgcc in
# statically and needs the C library alone at run time; where the build has
# a glibc floor (floor/), its calls bind to the versions the panels' C
# library has. In the ARM builds the needed_check test holds it to that, and
# to PLC_GLIBC_MAX, with the library. The panel tools package
# (plc-driver-panel-tools) carries it: install it with COMPONENT panel_tools,
# with a manual page and a bash completion. Call it in a directory that the
# top level adds before tests/.
function(plc_panel_tool target)
  plc_panel_program(${target})
  set_property(GLOBAL APPEND PROPERTY PLC_PANEL_TOOLS ${target})
endfunction()

# plc_panel_program(target): linked as a panel tool, but not one of the
# tools (a test's program).
function(plc_panel_program target)
  target_link_options(${target} PRIVATE -Wl,--as-needed -static-libstdc++ -static-libgcc)
  if(TARGET plc_glibc_floor)
    target_link_libraries(${target} PRIVATE plc_glibc_floor)
  endif()
endfunction()
