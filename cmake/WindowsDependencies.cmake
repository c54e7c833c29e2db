# The libraries of the Windows cross-build: static archives that
# scripts/windows-deps built into VINU_WINDOWS_DEPS. They get the same target
# names as on Linux (where pkg-config and the Boost package make them), so the
# rest of the build is the same on both. Each carries the Windows libraries
# its archive needs, which neither pkg-config nor an archive records.
if(NOT VINU_WINDOWS_DEPS OR NOT EXISTS "${VINU_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "VINU_WINDOWS_DEPS must name the folder scripts/windows-deps printed")
endif()

function(vinu_windows_library target archive)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${VINU_WINDOWS_DEPS}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${VINU_WINDOWS_DEPS}/include"
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

find_package(Threads REQUIRED)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${VINU_WINDOWS_DEPS}")
find_package(OpenSSL 3.0 REQUIRED)
# Sockets for BIO, the certificate store and CryptGenRandom's successors.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32 bcrypt)

vinu_windows_library(PkgConfig::ZLIB libz.a)
vinu_windows_library(PkgConfig::SODIUM libsodium.a advapi32)
vinu_windows_library(PkgConfig::GMP libgmp.a)
vinu_windows_library(PkgConfig::ARGON2 libargon2.a Threads::Threads)
vinu_windows_library(PkgConfig::QRENCODE libqrencode.a)
vinu_windows_library(PkgConfig::PNG libpng16.a PkgConfig::ZLIB)
vinu_windows_library(PkgConfig::LIBZIP libzip.a PkgConfig::ZLIB bcrypt advapi32)
# zip.h declares its functions as DLL imports unless told the library is static.
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)

# Boost: the headers, and the two parts that are compiled.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VINU_WINDOWS_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00")
# Boost.System is header-only; Asio on Windows needs Winsock and its extensions.
add_library(Boost::system INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::system PROPERTIES INTERFACE_LINK_LIBRARIES "Boost::headers;ws2_32;mswsock")
vinu_windows_library(Boost::json libboost_json.a Boost::headers)
vinu_windows_library(Boost::url libboost_url.a Boost::headers Boost::system)

if(VINU_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VINU_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  set_property(TARGET benchmark::benchmark APPEND PROPERTY INTERFACE_LINK_LIBRARIES shlwapi)
endif()
