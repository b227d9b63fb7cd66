# The engine as it ships: every update file carries a copy of it, so it is
# built for size, free of the C++ library, and linked statically against musl.
#
# The main build compiles the engine's libraries for the host (the tests link
# them, with glibc and the sanitizers) and builds the shipped engine as a
# second build of the same source tree, configured with PARVANE_ENGINE_ONLY:
# only the engine's folders, the musl C library, no C++ library, and these
# flags. The shipped program lands in the main build's bin/ as
# parvane-engine, where the builder, the tests and the benchmarks find it.

# The most the shipped engine may weigh, in bytes (a test holds it to this).
set(PARVANE_ENGINE_SIZE_MAX 131072)

# The addition to the linker's script that lays out the shipped engine.
set(PARVANE_ENGINE_LAYOUT ${CMAKE_CURRENT_LIST_DIR}/engine_layout.ld)

# PARVANE_MUSL_SPECS: gcc's specs file of musl-tools (Debian's musl-tools puts
# it beside musl's libraries, under the musl form of the target triplet).
function(parvane_find_musl)
  set(hints /usr/lib/musl/lib /usr/local/musl/lib)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    string(REGEX REPLACE "-gnu.*$" "-musl" muslArch "${CMAKE_LIBRARY_ARCHITECTURE}")
    list(PREPEND hints /usr/lib/${muslArch})
  endif()
  find_file(PARVANE_MUSL_SPECS musl-gcc.specs HINTS ${hints} NO_DEFAULT_PATH
            DOC "gcc's specs file for musl (Debian: musl-tools)")
  if(NOT PARVANE_MUSL_SPECS)
    message(FATAL_ERROR
      "The shipped engine is linked against musl, and musl-gcc.specs was not found.\n"
      "Install musl-tools (apt-get install musl-tools), or configure with "
      "-DPARVANE_SMALL_ENGINE=OFF for an engine linked statically against glibc (about 1 MB).")
  endif()
endfunction()

# The flags of the engine-only build, for every target of the directory that
# includes this file and those below it.
macro(parvane_small_engine_flags)
  if(NOT PARVANE_MUSL_SPECS)
    message(FATAL_ERROR "PARVANE_ENGINE_ONLY needs PARVANE_MUSL_SPECS, the specs file of musl-gcc")
  endif()
  # musl's headers and libraries in place of glibc's; no C++ library headers,
  # so that a use of the C++ library in the engine fails to compile; no
  # exceptions, no RTTI, no unwind tables; one section per function and per
  # object, so that the link drops what nothing calls. Function statics are
  # only ever initialized by the engine's one thread.
  add_compile_options(-specs=${PARVANE_MUSL_SPECS} -nostdinc++ -fno-exceptions -fno-rtti
                      -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
                      -ffunction-sections -fdata-sections)
  add_link_options(-specs=${PARVANE_MUSL_SPECS} -static -Wl,--gc-sections -s)
  # The static program loads at its one fixed address, so the code need not
  # be position-independent (compilers that build for PIE by default would
  # make it so): an address is then an immediate of four bytes, and a table
  # of addresses is a plain constant, not data a loader would fix up.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
  # No frame pointer: Debian's compilers for i386 and arm64 keep one in every
  # function unless told (4.4 KB of the i386 engine, 2.2 KB of the arm64 one);
  # those for x86-64 and armhf leave it out already at this level.
  # On i386 the ABI also keeps the stack aligned to 16 bytes for SSE, which
  # the engine's code (no SSE there) never needs: every function that calls
  # another would align its frame. Four bytes, the machine's own word, are
  # enough for it and for musl's i386 code.
  add_compile_options(-fomit-frame-pointer)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    add_compile_options(-mpreferred-stack-boundary=2)
  endif()
  # The engine is optimized as one program at the link: what one folder calls
  # of another is inlined or dropped like a call within a file. Each function
  # keeps the optimization level it was compiled with, so the hot code stays
  # compiled for speed. One partition: the program is small, and the linker
  # then runs a single job. The archives carry the compiler's intermediate
  # code, which gcc's archiver indexes through the linker plugin.
  add_compile_options(-flto)
  add_link_options(-flto -flto-partition=one -fuse-linker-plugin)
  # The compiler's last passes run at the link now, and what they warn of
  # there (across files, or once inlined) is an error as it is in a file.
  if(PARVANE_WERROR)
    add_link_options(-Werror)
  endif()
  if(CMAKE_CXX_COMPILER_AR AND CMAKE_CXX_COMPILER_RANLIB)
    set(CMAKE_AR ${CMAKE_CXX_COMPILER_AR})
    set(CMAKE_RANLIB ${CMAKE_CXX_COMPILER_RANLIB})
  endif()
  # The layout of the image: two segments to load, the headers, the note, the
  # code and the constants in one (read and execute), the data in the other,
  # each beginning where the one before ends in the file. The linker's
  # defaults start the code, the constants and the end of the read-only data
  # each on a page of their own, which leaves up to three pages of zeros in
  # every update file. musl's start-up in a static program never makes the
  # read-only-after-start part read-only, so that part, which would have to
  # end on a page boundary, guards nothing here. A small common page size
  # lets the data follow the constants in the file; the kernel still maps it
  # from the page that holds it, as it does for every segment.
  # The constants lie in front of the code (engine_layout.ld says why).
  add_link_options(-Wl,-z,noseparate-code -Wl,-z,norelro -Wl,-z,common-page-size=64
                   -Wl,-T,${PARVANE_ENGINE_LAYOUT})
  # The C driver links: it adds the C library and libgcc, and no C++ library.
  set(CMAKE_CXX_LINK_EXECUTABLE
      "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
  # Code where the engine spends its time is compiled for speed rather than
  # for size (see PARVANE_HOT_OPTIONS in the folders' lists).
  set(PARVANE_HOT_OPTIONS -O2)
endmacro()

# The Linux targets the builder may build updates for, besides the one it
# runs on: each the name --target takes, the GNU triplet of Debian's cross
# compiler for it (g++-TRIPLET) and the directory of musl for it (Debian's
# musl-dev of that architecture, which puts musl-gcc's driver file there).
set(PARVANE_CROSS_TARGETS linux-arm64 linux-armhf linux-i386)
set(PARVANE_CROSS_linux-arm64 aarch64-linux-gnu aarch64-linux-musl aarch64)
set(PARVANE_CROSS_linux-armhf arm-linux-gnueabihf arm-linux-musleabihf arm)
set(PARVANE_CROSS_linux-i386 i686-linux-gnu i386-linux-musl i686)

# The target `name` builds the small engine in a build of its own and copies
# it to bin/name. resourceSource is the message table's generated source and
# resourceTarget the target that makes it. With CROSS target, the engine is
# built for that target of PARVANE_CROSS_TARGETS by Debian's cross compiler;
# without it, for the machine of the build.
function(parvane_add_small_engine name resourceSource resourceTarget)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "CROSS" "")
  if(arg_CROSS)
    list(GET PARVANE_CROSS_${arg_CROSS} 0 triplet)
    list(GET PARVANE_CROSS_${arg_CROSS} 1 muslDir)
    list(GET PARVANE_CROSS_${arg_CROSS} 2 processor)
    set(cc ${triplet}-gcc)
    set(cxx ${triplet}-g++)
    # In this function only: the cross build's own musl-gcc.specs.
    set(PARVANE_MUSL_SPECS /usr/lib/${muslDir}/musl-gcc.specs)
    set(crossArgs -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=${processor})
  else()
    parvane_find_musl()
    set(crossArgs "")
    # musl-gcc's driver file is gcc's: a build with another compiler still
    # ships the engine that gcc makes.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      set(cc ${CMAKE_C_COMPILER})
      set(cxx ${CMAKE_CXX_COMPILER})
    else()
      find_program(PARVANE_GCC gcc REQUIRED)
      find_program(PARVANE_GXX g++ REQUIRED)
      set(cc ${PARVANE_GCC})
      set(cxx ${PARVANE_GXX})
    endif()
  endif()
  include(ExternalProject)
  set(dir ${CMAKE_BINARY_DIR}/small-engine)
  if(arg_CROSS)
    set(dir ${CMAKE_BINARY_DIR}/small-engine-${arg_CROSS})
  endif()
  ExternalProject_Add(${name}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    PREFIX ${dir}
    BINARY_DIR ${dir}/build
    CMAKE_ARGS -DPARVANE_ENGINE_ONLY=ON
               -DCMAKE_BUILD_TYPE=MinSizeRel
               -DCMAKE_C_COMPILER=${cc}
               -DCMAKE_CXX_COMPILER=${cxx}
               ${crossArgs}
               -DPARVANE_WERROR=${PARVANE_WERROR}
               -DPARVANE_ASSERTIONS=${PARVANE_ASSERTIONS}
               -DPARVANE_MUSL_SPECS=${PARVANE_MUSL_SPECS}
               -DPARVANE_MESSAGE_RESOURCE=${resourceSource}
    # The engine build checks its own sources on every build; copying only a
    # changed program keeps what depends on it from being redone.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/bin/parvane-engine
                    ${CMAKE_BINARY_DIR}/bin/${name}
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/bin/${name}
    DEPENDS ${resourceTarget}
    USES_TERMINAL_BUILD OFF)
endfunction()

# The engines for the other Linux targets, bin/parvane-engine-TARGET, each
# where its cross compiler and its musl are installed (tools/packages.txt,
# group cross); a target whose tools are missing is named and left out, and
# the builder then says so when asked to build for it.
function(parvane_add_cross_engines resourceSource resourceTarget)
  set(missing "")
  foreach(target ${PARVANE_CROSS_TARGETS})
    list(GET PARVANE_CROSS_${target} 0 triplet)
    list(GET PARVANE_CROSS_${target} 1 muslDir)
    find_program(PARVANE_CXX_${target} ${triplet}-g++)
    if(PARVANE_CXX_${target} AND EXISTS /usr/lib/${muslDir}/musl-gcc.specs)
      parvane_add_small_engine(parvane-engine-${target} ${resourceSource} ${resourceTarget} CROSS ${target})
    else()
      list(APPEND missing ${target})
    endif()
  endforeach()
  if(missing)
    message(STATUS "Engines not built, their cross compiler or musl missing (tools/setup.sh cross): ${missing}")
  endif()
endfunction()
