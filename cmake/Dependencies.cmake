# Third-party libraries, all from Debian packages, linked statically.

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)

# Debian ships fmt as a shared library only: core/fmt_impl.cpp compiles its
# implementation into our core library instead.
find_path(FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)

# libarchive with the compression libraries its zip and tar readers use.
find_library(ARCHIVE_STATIC libarchive.a REQUIRED)
find_library(ZLIB_STATIC libz.a REQUIRED)
find_library(BZ2_STATIC libbz2.a REQUIRED)
find_library(LZMA_STATIC liblzma.a REQUIRED)
find_library(ZSTD_STATIC libzstd.a REQUIRED)
find_library(NETTLE_STATIC libnettle.a REQUIRED)
add_library(vx_libarchive INTERFACE)
target_link_libraries(vx_libarchive INTERFACE ${ARCHIVE_STATIC} ${NETTLE_STATIC} ${LZMA_STATIC}
                      ${ZSTD_STATIC} ${BZ2_STATIC} ${ZLIB_STATIC})

find_package(Threads REQUIRED)

if(VX_TESTS)
  find_package(GTest REQUIRED)
endif()
