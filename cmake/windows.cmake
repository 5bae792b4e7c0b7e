# The libraries of the Windows build (cmake/mingw-w64.cmake, prefixes from
# scripts/windows-abhaengigkeiten), under the target names the Linux build
# uses, so the libraries' CMakeLists.txt files stay the same on both.
# All of them are static: their own dependencies are added here.

# The Windows API level and the headers' two clashes with C++: min/max
# macros (NOMINMAX) and winsock.h pulled in by windows.h before winsock2.h
# (WIN32_LEAN_AND_MEAN). Windows 10 is MinGW-w64 10's default too; setting it
# keeps every file on one level.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# MinGW's GCC 12 at -O3 warns about library code it inlined into test
# tables: -Wrestrict on "text" + std::string (GCC bug 105651) and
# -Wmaybe-uninitialized on std::optional<std::string> fields of constant
# case arrays. Both are known false positives; the Linux builds keep both.
add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)

# The installer puts the programs at the top of the program folder the user
# picks (cmake/paket_windows.cmake), not into a bin\ below it.
set(CMAKE_INSTALL_BINDIR .)

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
# A static libcrypto 3 needs sockets (BIO), the certificate store and
# BCryptGenRandom (RAND_bytes).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)

# curl's autotools build installs no CMake package: one imported target.
find_path(TARNELLO_CURL_KOPF curl/curl.h REQUIRED)
find_library(TARNELLO_CURL_BIB NAMES libcurl.a curl REQUIRED)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${TARNELLO_CURL_BIB}
  INTERFACE_INCLUDE_DIRECTORIES ${TARNELLO_CURL_KOPF}
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt")

find_package(JPEG REQUIRED)

find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)

# Header-only, from the Debian -dev packages' headers.
find_path(TARNELLO_KOPF_BIBS nlohmann/json.hpp REQUIRED)
foreach(kopf CLI/CLI.hpp spdlog/spdlog.h fmt/format.h)
  if(NOT EXISTS ${TARNELLO_KOPF_BIBS}/${kopf})
    message(FATAL_ERROR "${kopf} fehlt neben nlohmann/json.hpp in ${TARNELLO_KOPF_BIBS}")
  endif()
endforeach()
function(tarnello_nur_kopf ziel)
  add_library(${ziel} INTERFACE IMPORTED)
  target_include_directories(${ziel} INTERFACE ${TARNELLO_KOPF_BIBS})
  target_compile_definitions(${ziel} INTERFACE ${ARGN})
endfunction()
tarnello_nur_kopf(nlohmann_json::nlohmann_json)
tarnello_nur_kopf(CLI11::CLI11)
tarnello_nur_kopf(fmt::fmt FMT_HEADER_ONLY)
tarnello_nur_kopf(spdlog::spdlog SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY)

# Test programs whose code is portable but which link system parts that have
# no Windows half yet: they join the Windows build as those halves arrive.
# Remove names as they link.
set(TARNELLO_WINDOWS_OFFEN)
