# cmake -DROOT=<tree> [-DEXPECT=<file;file...>] -P cmake/CheckLayers.cmake
#
# Checks that every product source includes only headers of its own layer or
# of the layers below it, and that only platform/ includes the system's
# POSIX headers. Layers bottom up; the window (app/) and the command line
# (cli/) stand side by side and do not include each other. A header of the
# same folder (or a folder inside it) is included by its path from there; everything else by its path from
# the top of the tree ("binding/AVUtilHlpr.h"); "../" is never used.
#
# Without EXPECT the check fails on any violation. With EXPECT it passes only
# when exactly the listed files (paths from ROOT) violate the rules, which is
# how the check's own test shows that it catches them.
cmake_minimum_required(VERSION 3.25)
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(layers platform binding probe hooks Src/engine Src/component app/logic app cli)
set(rank_platform 0)
set(rank_binding 1)
set(rank_probe 2)
set(rank_hooks 2)
set(rank_Src/engine 3)
set(rank_Src/component 4)
set(rank_app/logic 5)
set(rank_app 6)
set(rank_cli 6)
set(posix_headers unistd.h signal.h csignal fcntl.h dlfcn.h pthread.h sched.h termios.h dirent.h
    poll.h spawn.h)

# The layer folder a path from the top of the tree belongs to ("" if none).
function(layer_of path result)
  set(found "")
  foreach(layer Src/engine Src/component app/logic platform binding probe hooks app cli tests)
    if(path MATCHES "^${layer}/")
      set(found ${layer})
      break()
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

set(violations "")
set(messages "")
foreach(layer ${layers})
  if(layer STREQUAL "binding")
    file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.c)
  else()
    file(GLOB sources RELATIVE ${ROOT} ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.c)
  endif()
  foreach(source ${sources})
    get_filename_component(folder ${source} DIRECTORY)
    file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      set(problem "")
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        layer_of(${header} target)
        if(header MATCHES "\\.\\./")
          set(problem "includes \"${header}\" by a relative path")
        elseif(EXISTS ${ROOT}/${folder}/${header} AND NOT header MATCHES "^(${layer})/")
          # a header beside the source, or in a folder of its own layer
          layer_of(${folder}/${header} beside)
          if(NOT beside STREQUAL layer)
            set(problem "includes \"${header}\" of another layer by a path from its own folder")
          endif()
        elseif(target STREQUAL "")
          set(problem "includes \"${header}\", which is no project header by its path from the top")
        elseif(NOT target STREQUAL layer)
          if(target STREQUAL "tests" OR NOT rank_${target} LESS rank_${layer})
            set(problem "includes \"${header}\" of ${target}/, which is not below ${layer}/")
          endif()
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(header ${CMAKE_MATCH_1})
        if(NOT layer STREQUAL "platform" AND (header IN_LIST posix_headers OR header MATCHES "^sys/"))
          set(problem "includes the system header <${header}>; only platform/ calls the system")
        endif()
      endif()
      if(problem)
        list(APPEND violations ${source})
        string(APPEND messages "  ${source}: ${problem}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES violations)

if(DEFINED EXPECT)
  list(SORT violations)
  set(expected ${EXPECT})
  list(SORT expected)
  if(NOT violations STREQUAL expected)
    message(FATAL_ERROR "expected violations in '${expected}', found in '${violations}':\n${messages}")
  endif()
  message(STATUS "layer check found the planted violations:\n${messages}")
elseif(violations)
  message(FATAL_ERROR "includes across layers:\n${messages}")
else()
  message(STATUS "every include stays within its layer or below")
endif()
