# SPDX-License-Identifier: MIT
# The hardening a Debian build gives every package (dpkg-buildflags with hardening=+all), for the
# builds that are not under a sanitizer: the sanitizers bring their own checks, and fortified
# string functions would hide accesses from them. _FORTIFY_SOURCE needs the optimiser, so it is
# left out of unoptimised builds, where glibc would warn about it and -Werror stop the build.
if(NOT MELVAR_SANITIZE STREQUAL "" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                    -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  add_compile_options(-fcf-protection)
endif()
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,relro,-z,now" MELVAR_LD_RELRO_NOW)
if(MELVAR_LD_RELRO_NOW)
  # Relocations read-only after start, and every symbol bound at load: the modules are opened
  # with RTLD_NOW anyway, and the executable links only the C and C++ libraries and libmnl.
  add_link_options(-Wl,-z,relro,-z,now)
endif()
