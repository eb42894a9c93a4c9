# The libraries of the Windows build, from the dependency cache of scripts/setup-windows (the
# toolchain file puts its folders on the search path), under the target names the native build
# gives them, so that the modules' CMakeLists name one set of targets for both.

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto on Windows needs the system's sockets and certificate store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)

# Boost: the native package's headers, and Boost.JSON's compiled part built by setup-windows.
find_path(HALVARINE_BOOST_INCLUDE boost/version.hpp REQUIRED)
find_library(HALVARINE_BOOST_JSON boost_json REQUIRED)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${HALVARINE_BOOST_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB;_WIN32_WINNT=0x0A00")
add_library(Boost::json STATIC IMPORTED GLOBAL)
set_target_properties(Boost::json PROPERTIES IMPORTED_LOCATION ${HALVARINE_BOOST_JSON}
  INTERFACE_LINK_LIBRARIES Boost::headers)

# halvarine_windows_lib(TARGET LIBRARY HEADER [DEFINITIONS...]): a static library found in the
# cache, as the imported target the native build has from pkg-config.
function(halvarine_windows_lib target lib header)
  string(MAKE_C_IDENTIFIER ${target} id)
  find_library(${id}_LIB ${lib} REQUIRED)
  find_path(${id}_INCLUDE ${header} REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${id}_LIB}
    INTERFACE_INCLUDE_DIRECTORIES ${${id}_INCLUDE} INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()
halvarine_windows_lib(PkgConfig::RE2 re2 re2/re2.h)
halvarine_windows_lib(PkgConfig::ARGON2 argon2 argon2.h)
halvarine_windows_lib(PkgConfig::PUGIXML pugixml pugixml.hpp)
halvarine_windows_lib(PkgConfig::HYPERSCAN hs hs/hs.h)
# libyaml's header marks its functions as DLL imports unless told the library is static.
halvarine_windows_lib(PkgConfig::YAML yaml yaml.h YAML_DECLARE_STATIC)
if(HALVARINE_TESTS)
  find_package(GTest REQUIRED)
  halvarine_windows_lib(PkgConfig::SQLITE3 sqlite3 sqlite3.h)
  enable_testing()
endif()
if(HALVARINE_BENCH)
  find_package(benchmark REQUIRED)
endif()
