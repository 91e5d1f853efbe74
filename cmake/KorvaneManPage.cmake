# korvane_man_page(NAME <name> PROGRAM <target or path> DESCRIPTION <text> [INCLUDE <h2m file>]
#                  [VERSION_STRING <version>] [DEPENDS <files or targets>...])
#
# Writes <build>/<name>.1.gz from the program's own --help with help2man, so that the page
# cannot drift from the program, and installs it. A PROGRAM that is a target built for
# another machine runs through the cross build's emulator (qemu-arm); a wrapper named like the
# program keeps help2man's idea of its name.
function(korvane_man_page)
  cmake_parse_arguments(PAGE "" "NAME;PROGRAM;DESCRIPTION;INCLUDE;VERSION_STRING" "DEPENDS" ${ARGN})
  find_program(HELP2MAN help2man REQUIRED)
  set(page ${PROJECT_BINARY_DIR}/${PAGE_NAME}.1)
  set(program ${PAGE_PROGRAM})
  set(depends ${PAGE_DEPENDS})
  if(NOT TARGET ${PAGE_PROGRAM})
    # A Python program's argparse help: on one line per option at any terminal width, and
    # "usage:" as help2man knows it for the synopsis.
    set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/argparse/${PAGE_NAME})
    file(GENERATE OUTPUT ${wrapper}
         CONTENT "#!/bin/sh\nCOLUMNS=200 \"${PAGE_PROGRAM}\" \"$@\" | sed 's/^usage:/Usage:/'\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(program ${wrapper})
  endif()
  if(TARGET ${PAGE_PROGRAM})
    list(APPEND depends ${PAGE_PROGRAM})
    set(program $<TARGET_FILE:${PAGE_PROGRAM}>)
    if(CMAKE_CROSSCOMPILING)
      if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        message(STATUS "korvane: no emulator for ${PAGE_NAME}; its man page is not written")
        return()
      endif()
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/emulated/${PAGE_NAME})
      file(GENERATE OUTPUT ${wrapper} CONTENT "#!/bin/sh\nexec ${emulator} \"${program}\" \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      set(program ${wrapper})
    endif()
  endif()
  set(options --no-info --section 1 --name ${PAGE_DESCRIPTION})
  if(PAGE_INCLUDE)
    list(APPEND options --include ${PAGE_INCLUDE})
    list(APPEND depends ${PAGE_INCLUDE})
  endif()
  if(PAGE_VERSION_STRING)
    list(APPEND options --version-string ${PAGE_VERSION_STRING})
  endif()
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${HELP2MAN} ${options} --output ${page} ${program}
    COMMAND gzip -9nf ${page}
    DEPENDS ${depends}
    COMMENT "Writing the ${PAGE_NAME} man page from its --help"
    VERBATIM)
  add_custom_target(${PAGE_NAME}_man_page ALL DEPENDS ${page}.gz)
  include(GNUInstallDirs)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
