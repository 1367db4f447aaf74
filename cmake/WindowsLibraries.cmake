# The libraries of the Windows cross-build (preset windows), from the cache scripts/windows-deps
# fills: OpenSSL, SQLite, libpq, pugixml, zlib and GoogleTest as static libraries; Boost's
# header-only parts from the host's headers; Windows' own ODBC (odbc32).
if(NOT EXISTS "${INGEST_WINDOWS_PREFIX}/boost-include/boost")
  message(FATAL_ERROR "No Windows libraries in ${INGEST_WINDOWS_PREFIX}: run scripts/windows-deps first")
endif()

# Windows 10 and later; no min/max macros; windows.h without GDI, COM and the rest.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${INGEST_WINDOWS_PREFIX}/boost-include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

# Boost.URL's compiled part, built here from its sources as Boost allows (boost/url/src.hpp).
file(WRITE "${CMAKE_BINARY_DIR}/boost_url_src.cpp" "#include <boost/url/src.hpp>\n")
add_library(boost_url_src STATIC "${CMAKE_BINARY_DIR}/boost_url_src.cpp")
target_link_libraries(boost_url_src PUBLIC Boost::headers)
add_library(Boost::url ALIAS boost_url_src)

# The static libpq (its objects with PostgreSQL's common and port ones) needs OpenSSL, Windows'
# sockets and its security support (SSPI); CMake's find module adds none of them.
set_property(TARGET PostgreSQL::PostgreSQL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL secur32 ws2_32)
