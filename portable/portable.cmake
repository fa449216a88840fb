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
