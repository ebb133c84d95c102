# The Windows build's libraries (included from the top CMakeLists.txt when
# cross-compiling with cmake/mingw-w64.cmake): the static libraries that
# scripts/win_deps.sh built from Debian's sources, zlib from the mingw
# sysroot, Boost's headers from this machine (header-only; JSON and URL are
# compiled into vx_boost from their src.hpp). The same target names as the
# Linux build's find_package results, so the layers link the same way.
if(NOT VEXMOOR_WIN_PREFIX OR NOT EXISTS ${VEXMOOR_WIN_PREFIX}/lib/libcrypto.a)
  message(FATAL_ERROR "No Windows libraries at '${VEXMOOR_WIN_PREFIX}': run scripts/win_deps.sh "
                      "and pass its prefix as -DVEXMOOR_WIN_PREFIX=")
endif()
set(vx_win_lib ${VEXMOOR_WIN_PREFIX}/lib)
set(vx_win_inc ${VEXMOOR_WIN_PREFIX}/include)

# A folder holding only Boost, so that no header of this machine's C library
# stands in for a Windows one.
set(vx_boost_inc ${CMAKE_BINARY_DIR}/win-include)
file(MAKE_DIRECTORY ${vx_boost_inc})
if(NOT EXISTS ${vx_boost_inc}/boost)
  file(CREATE_LINK /usr/include/boost ${vx_boost_inc}/boost SYMBOLIC)
endif()

function(vx_win_import name)
  cmake_parse_arguments(arg "" "" "LIBS;INCLUDES;DEFINES;LINK" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${arg_INCLUDES}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBS};${arg_LINK}")
endfunction()

vx_win_import(Boost::headers INCLUDES ${vx_boost_inc})
vx_win_import(Boost::json LINK Boost::headers)
vx_win_import(Boost::url LINK Boost::headers)
vx_win_import(SQLite::SQLite3 LIBS ${vx_win_lib}/libsqlite3.a INCLUDES ${vx_win_inc})
vx_win_import(ZLIB::ZLIB LIBS /usr/x86_64-w64-mingw32/lib/libz.a)
vx_win_import(OpenSSL::Crypto LIBS ${vx_win_lib}/libcrypto.a INCLUDES ${vx_win_inc}
              LINK ws2_32 crypt32 bcrypt user32 advapi32)
# libssl names libcrypto itself: the link's de-duplication may otherwise leave
# libcrypto before it.
vx_win_import(OpenSSL::SSL LIBS ${vx_win_lib}/libssl.a ${vx_win_lib}/libcrypto.a
              INCLUDES ${vx_win_inc} LINK ws2_32 crypt32 bcrypt user32 advapi32)
# ICU's common library (character properties and case mapping compiled in)
# and, as its data library, only the character names (win_deps.sh).
vx_win_import(ICU::uc LIBS ${vx_win_lib}/libsicuuc.a ${vx_win_lib}/libsicudt.a
              INCLUDES ${vx_win_inc} DEFINES U_STATIC_IMPLEMENTATION)
# Nothing of ICU's i18n library is used (win_deps.sh builds only common).
vx_win_import(ICU::i18n LINK ICU::uc)
# PCRE2's pkg-config file omits the define a static link needs.
vx_win_import(PkgConfig::PCRE2 LIBS ${vx_win_lib}/libpcre2-8.a INCLUDES ${vx_win_inc}
              DEFINES PCRE2_STATIC)
set(CMAKE_PREFIX_PATH ${VEXMOOR_WIN_PREFIX})

# The Win32 API level and forms every Windows source is written against.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE
                        _UNICODE)
# Every program is one file: the C and C++ runtimes and winpthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
set(VX_WIN_SYSTEM_LIBS ws2_32 mswsock bcrypt crypt32 psapi ole32 oleaut32 uuid gdi32
    windowscodecs shell32 user32 advapi32 pdh)
set(VX_BOOST_EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/cmake/boost_json_url.cpp)
