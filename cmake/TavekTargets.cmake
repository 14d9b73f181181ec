# tavek_library(name folder [AREAS] DEPS ... EXCLUDE ...): one static library per source folder, made
# of the folder's own .cpp files and those of its routes/ subfolder (not its other subfolders, which
# are libraries of their own). AREAS marks a folder whose subfolders are sub-areas of the one library
# rather than libraries: it takes their .cpp files at every depth. A folder without sources yet is an
# interface library, so later work only adds files and never edits this list.
function(tavek_library name folder)
  cmake_parse_arguments(ARG "AREAS" "" "DEPS;EXCLUDE" ${ARGN})
  if(ARG_AREAS)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp
         ${CMAKE_SOURCE_DIR}/${folder}/routes/*.cpp)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  if(sources)
    add_library(tavek_${name} STATIC ${sources})
    target_link_libraries(tavek_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(tavek_${name} INTERFACE)
    target_link_libraries(tavek_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
