# Gives a Windows program what Windows users expect of a program file: the product mark as
# its icon, a version resource and an application manifest. Does nothing elsewhere.
#
#   vk7r_windows_resources(<target> DESCRIPTION <file description>)
#
# The version is the built-in release policy's; the icon is made at build time from the
# product mark's PNGs by scripts/make-windows-icon.
set(VK7R_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/windows)

if(WIN32)
  file(READ ${PROJECT_SOURCE_DIR}/internal/release/policy.json policy)
  string(JSON VK7R_VERSION GET "${policy}" version)
  string(REPLACE "." ";" parts "${VK7R_VERSION}")
  list(GET parts 0 VK7R_VERSION_MAJOR)
  list(GET parts 1 VK7R_VERSION_MINOR)
  list(GET parts 2 VK7R_VERSION_PATCH)

  set(VK7R_ICON ${CMAKE_BINARY_DIR}/vk7r.ico)
  file(GLOB icon_pngs ${PROJECT_SOURCE_DIR}/internal/ui/icons/icon-*.png)
  add_custom_command(
    OUTPUT ${VK7R_ICON}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-windows-icon ${VK7R_ICON}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-windows-icon ${icon_pngs}
    COMMENT "Making the program icon"
    VERBATIM)
  add_custom_target(vk7r_windows_icon DEPENDS ${VK7R_ICON})
endif()

function(vk7r_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(R "" "DESCRIPTION" "" ${ARGN})
  set(NAME ${target})
  set(DESCRIPTION ${R_DESCRIPTION})
  set(VERSION ${VK7R_VERSION})
  set(V_MAJOR ${VK7R_VERSION_MAJOR})
  set(V_MINOR ${VK7R_VERSION_MINOR})
  set(V_PATCH ${VK7R_VERSION_PATCH})
  set(ICON ${VK7R_ICON})
  set(MANIFEST ${VK7R_RESOURCES_DIR}/program.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${VK7R_RESOURCES_DIR}/program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${VK7R_ICON};${MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} vk7r_windows_icon)
endfunction()
