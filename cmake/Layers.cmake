# Layers as build targets. Each layer's target exposes only its own folder,
# included by its path from the top of the tree ("binding/AVUtilHlpr.h"):
# the target's include root in the build tree holds one link to that folder
# and nothing else. A layer sees a header of another layer only by linking
# it, and it links only the layers below it, so an upward include does not
# compile. tests/LayerIncludes.cmake checks the same on the sources.
#
#   tavrelle_public_headers(TARGET FOLDER)
function(tavrelle_public_headers target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
