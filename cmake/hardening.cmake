# The hardening that Debian builds its packages with: fortified libc calls, strong stack
# protectors, a read-only relocation table bound at start, and position-independent programs.
# Left out where it would fight the instrumented trees (the sanitizers and fuzzers replace the
# fortified calls) and where nothing is optimised (fortification needs the optimiser).
option(VANTOR_HARDEN "Build with Debian's hardening flags" ON)
if(VANTOR_HARDEN AND NOT VANTOR_SANITIZE AND NOT VANTOR_TSAN AND NOT VANTOR_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  # A compiler that fortifies by default gets the level named here, not a redefinition warning.
  # Not on 32-bit targets: there glibc 2.36's fortified ppoll passes the 64-bit timeout of
  # _TIME_BITS=64 to the 32-bit call, which reads a wait of under a second as none, and the
  # loop spins.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_compile_options(-fstack-protector-strong)
  add_link_options(-Wl,-z,relro,-z,now)
  # Every object alike, the precompiled test header too (which CMake's own PIE setting would
  # build as a library's -fPIC while the tests use -fPIE).
  add_compile_options(-fPIE)
  add_link_options(-pie)
endif()
