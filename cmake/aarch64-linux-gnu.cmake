# The aarch64 wheel, cross-built on x86_64 with Debian's cross compiler (g++-aarch64-linux-gnu)
# against the arm64 packages that `scripts/bootstrap aarch64` unpacks under third_party/aarch64.
# scripts/build_wheel aarch64 names this file; nothing here applies to the native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch folder, where the unpacked packages keep their libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

get_filename_component(aarch64_third_party "${CMAKE_CURRENT_LIST_DIR}/../third_party/aarch64" ABSOLUTE)
set(TARNWELL_THIRD_PARTY "${aarch64_third_party}" CACHE PATH
  "The folder scripts/bootstrap aarch64 fills with the arm64 libraries")

# The target's Python: bookworm's arm64 python3.11 headers, in place of the ones of the
# interpreter that runs the build (scikit-build-core passes those). Debian's pyconfig.h includes
# the architecture's own <aarch64-linux-gnu/python3.11/pyconfig.h>, hence the folder above.
set(aarch64_python_include "${aarch64_third_party}/sysroot/root/usr/include")
set(Python_INCLUDE_DIR "${aarch64_python_include}/python3.11" CACHE PATH "" FORCE)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${aarch64_python_include}")
# pybind11 would take the module suffix from the build's (x86_64) interpreter.
set(PYTHON_MODULE_EXTENSION ".cpython-311-aarch64-linux-gnu.so" CACHE INTERNAL "")
set(PYTHON_MODULE_DEBUG_POSTFIX "" CACHE INTERNAL "")
set(PYTHON_IS_DEBUG 0 CACHE INTERNAL "")
