set(KIVEX_MINGW_TRIPLET i686-w64-mingw32)
set(KIVEX_MINGW_PROCESSOR x86)
set(KIVEX_WINDOWS_ARCH win32)
# The x64 compiler too: the WoW64 cases need a 64-bit stand-in uninstaller.
set(KIVEX_WOW64_CXX x86_64-w64-mingw32-g++-posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
