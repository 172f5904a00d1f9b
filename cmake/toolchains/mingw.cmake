# Shared part of the mingw-w64 toolchains; the including file sets
# KIVEX_MINGW_TRIPLET and KIVEX_WINDOWS_ARCH (win32 or win64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KIVEX_MINGW_PROCESSOR})
# The posix-thread variant: GoogleTest needs std::mutex, which the win32-thread
# variant lacks. The launcher uses no threading, and its image is the same
# byte for byte with either.
set(CMAKE_C_COMPILER ${KIVEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVEX_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${KIVEX_MINGW_TRIPLET}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${KIVEX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

