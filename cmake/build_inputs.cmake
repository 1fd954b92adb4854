# build_inputs.mk in the build folder, for the Makefile's check of whether a build must run again:
# BUILD_FOLDERS, the source folders this configuration builds from (every add_subdirectory, and
# the folder of these CMake files), so that the list of folders is kept here alone.
function(tarnwell_source_folders directory out)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  set(folders)
  foreach(subdirectory IN LISTS subdirectories)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${subdirectory}")
    tarnwell_source_folders("${subdirectory}" nested)
    list(APPEND folders "${folder}" ${nested})
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

tarnwell_source_folders("${CMAKE_SOURCE_DIR}" build_folders)
file(RELATIVE_PATH cmake_folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND build_folders "${cmake_folder}")
list(JOIN build_folders " " build_folders)
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/build_inputs.mk"
  CONTENT "# Written by cmake/build_inputs.cmake at configure time.\nBUILD_FOLDERS := ${build_folders}\n")
