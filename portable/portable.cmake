# The libraries of the portable executable, all static: libcurl built by
# portable/build-deps from Debian's curl source package (cached outside the
# build tree), OpenSSL, zlib and c-ares from Debian's -dev packages. glibc
# and libstdc++ are linked statically into the executable alone
# (cmd/kestrum-system-update), so the tests keep linking dynamically.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/portable/build-deps ${CMAKE_BINARY_DIR}
                OUTPUT_VARIABLE KSU_CURL_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _ksu_rc)
if(NOT _ksu_rc EQUAL 0)
  message(FATAL_ERROR "portable/build-deps failed (its last line says why)")
endif()
message(STATUS "Portable build: libcurl from ${KSU_CURL_PREFIX}")

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_library(KSU_ZLIB_STATIC NAMES libz.a REQUIRED)
find_library(KSU_CARES_STATIC NAMES libcares.a REQUIRED)
find_path(KSU_CARES_INCLUDE ares.h REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${KSU_CURL_PREFIX}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${KSU_CURL_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${KSU_CARES_STATIC};OpenSSL::SSL;OpenSSL::Crypto;${KSU_ZLIB_STATIC}")

# The libraries linked into the executable, with the versions of the Debian
# packages they come from, for the packages' documentation.
function(_ksu_deb_version out package)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${package}
                  OUTPUT_VARIABLE v RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR v STREQUAL "")
    set(v "unknown")
  endif()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                OUTPUT_VARIABLE _ksu_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-query -S ${_ksu_libstdcxx} OUTPUT_VARIABLE _ksu_libstdcxx_pkg
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(REGEX REPLACE "[:,].*" "" _ksu_libstdcxx_pkg "${_ksu_libstdcxx_pkg}")
file(STRINGS ${PROJECT_SOURCE_DIR}/portable/pins _ksu_curl_pin REGEX "^curl[ \t]")
string(REGEX REPLACE "^curl[ \t]+" "" _ksu_curl_pin "${_ksu_curl_pin}")
_ksu_deb_version(_ksu_v_ssl libssl-dev)
_ksu_deb_version(_ksu_v_cares libc-ares-dev)
_ksu_deb_version(_ksu_v_zlib zlib1g-dev)
_ksu_deb_version(_ksu_v_libc libc6-dev)
_ksu_deb_version(_ksu_v_stdcxx "${_ksu_libstdcxx_pkg}")
set(KSU_BUNDLED_LIBRARIES
"libcurl   ${_ksu_curl_pin}   built from Debian's curl source package (HTTP/1.1, TLS with OpenSSL, zlib, c-ares)
OpenSSL   ${_ksu_v_ssl}   libssl.a, libcrypto.a of Debian's libssl-dev
c-ares    ${_ksu_v_cares}   libcares.a of Debian's libc-ares-dev
zlib      ${_ksu_v_zlib}   libz.a of Debian's zlib1g-dev
glibc     ${_ksu_v_libc}   libc.a of Debian's libc6-dev
libstdc++ ${_ksu_v_stdcxx}   libstdc++.a of Debian's ${_ksu_libstdcxx_pkg}
")
