# Windows images without a C runtime: the launcher, and the null process that
# `make bench` measures it against.
#
#   kivex_no_runtime_image(TARGET ENTRY)
#
# ENTRY, a `extern "C" void WINAPI ENTRY()` that never returns, is the image's
# entry point. No runtime and no runtime support library is linked, so
# anything the code would need from one (a stack probe, memset, memcpy) is an
# undefined symbol and fails the link; the linker script names every section
# the image may have and ld refuses any other (writable data, constructors,
# TLS, unwind tables). The image states Windows 7 (6.1) as the oldest it
# runs on, keeps its relocations for ASLR, and carries no timestamp and no
# symbols, so that a rebuild gives the same bytes.
set(KIVEX_NO_RUNTIME_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/no-runtime.ld)

function(kivex_no_runtime_image target entry)
  # The script is named relative to the folder the link runs in: CMake's
  # Makefiles would escape a '$' in an absolute path as in a makefile, and
  # -Wl, would split one at its commas.
  configure_file(${KIVEX_NO_RUNTIME_SCRIPT} ${CMAKE_CURRENT_BINARY_DIR}/no-runtime.ld COPYONLY)
  # Loops stay loops (no memset/memcpy calls made of them); no ident string.
  target_compile_options(${target} PRIVATE
    -Os -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-ident
    -fno-tree-loop-distribute-patterns -ffunction-sections
    -Wall -Wextra -Werror)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(symbol _${entry}@0)  # stdcall, as i686 names it
    # 32-bit code that registers no structured exception handlers says so.
    set(arch_flags -Wl,--no-seh)
  else()
    set(symbol ${entry})
    set(arch_flags -Wl,--high-entropy-va)
  endif()
  target_link_options(${target} PRIVATE
    -nostdlib -Wl,--entry=${symbol} -Wl,--no-undefined
    -T no-runtime.ld -Wl,--orphan-handling=error
    -s -Wl,--gc-sections -Wl,--no-insert-timestamp
    -Wl,--major-os-version,6 -Wl,--minor-os-version,1
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware ${arch_flags})
  target_link_libraries(${target} PRIVATE kernel32)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KIVEX_NO_RUNTIME_SCRIPT})
endfunction()
