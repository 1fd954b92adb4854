# Imported targets for the libraries that scripts/bootstrap unpacks under third_party/.
# Neither package ships usable CMake package files, so the targets are declared here. Their
# headers are SYSTEM includes: they do not pass -Werror.
# A build from the source archive names a checkout's bootstrapped folder instead.
set(TARNWELL_THIRD_PARTY "${CMAKE_SOURCE_DIR}/third_party" CACHE PATH
  "The folder scripts/bootstrap fills with the third-party libraries")
set(duckdb_root "${TARNWELL_THIRD_PARTY}/duckdb")
set(open62541_lib_dir "${TARNWELL_THIRD_PARTY}/open62541/root/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
set(open62541_include_dir "${TARNWELL_THIRD_PARTY}/open62541/root/usr/include")

foreach(required IN ITEMS "${duckdb_root}/lib/libduckdb.so" "${open62541_lib_dir}/libopen62541.so.1.4")
  if(NOT EXISTS "${required}")
    message(FATAL_ERROR "${required} is missing: run scripts/bootstrap first; building from the "
      "source archive, name a bootstrapped checkout's folder with "
      "--config-settings=cmake.define.TARNWELL_THIRD_PARTY=<checkout>/third_party")
  endif()
endforeach()

# shipped_library(<target> <file> <soname>): an imported target for a library under
# third_party/, and its copy for the folder .dylibs beside the modules. The copies are real files
# under their SONAMEs (a wheel holds no symbolic links). Each gets a run path of $ORIGIN so that
# the libraries they need resolve from the same folder, and loses its symbol table and debug
# sections (the dynamic symbols stay); a sanitizer build keeps them for its reports.
set(TARNWELL_DYLIBS_DIR "${CMAKE_BINARY_DIR}/dylibs")
find_program(PATCHELF patchelf REQUIRED)
set(dylib_outputs)
function(shipped_library target location soname)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${location}" IMPORTED_SONAME "${soname}")
  set(output "${TARNWELL_DYLIBS_DIR}/${soname}")
  set(strip_command)
  if(NOT TARNWELL_SANITIZE)
    set(strip_command COMMAND ${CMAKE_STRIP} --strip-unneeded "${output}")
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TARNWELL_DYLIBS_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy "${location}" "${output}"
    ${strip_command}
    COMMAND ${PATCHELF} --set-rpath "$ORIGIN" "${output}"
    DEPENDS "${location}"
    VERBATIM)
  set(dylib_outputs ${dylib_outputs} "${output}" PARENT_SCOPE)
endfunction()

shipped_library(third_party::duckdb "${duckdb_root}/lib/libduckdb.so" libduckdb.so)
target_include_directories(third_party::duckdb SYSTEM INTERFACE "${duckdb_root}/include")

shipped_library(third_party::mbedcrypto "${open62541_lib_dir}/libmbedcrypto.so.16" libmbedcrypto.so.16)
shipped_library(third_party::mbedx509 "${open62541_lib_dir}/libmbedx509.so.7" libmbedx509.so.7)
# mbedTLS's headers come from Debian's libmbedtls-dev, unpacked beside open62541's.
target_include_directories(third_party::mbedcrypto SYSTEM INTERFACE "${open62541_include_dir}")
target_include_directories(third_party::mbedx509 SYSTEM INTERFACE "${open62541_include_dir}")
shipped_library(third_party::open62541 "${open62541_lib_dir}/libopen62541.so.1.4" libopen62541.so.1.4)
target_include_directories(third_party::open62541 SYSTEM INTERFACE "${open62541_include_dir}")
set_target_properties(third_party::open62541 PROPERTIES
  INTERFACE_LINK_LIBRARIES "third_party::mbedx509;third_party::mbedcrypto"
  # libopen62541 has no run path of its own: an executable that links it (the simulator, a C++
  # test) has the linker find the libraries it needs (mbedtls) among the .dylibs copies. Those
  # copies must exist first: such a target depends on `dylibs`.
  INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${TARNWELL_DYLIBS_DIR}")

add_custom_target(dylibs ALL DEPENDS ${dylib_outputs})
install(FILES ${dylib_outputs} DESTINATION .dylibs)
