# Run by cpack after it has written the packages (CPACK_POST_BUILD_SCRIPTS). CPack's md5sums of
# the debug package name each file by its path in the staging directory on the build machine
# (/.../_CPack_Packages/Linux/DEB/<package>-dbgsym/usr/lib/debug/...), where dpkg and debsums
# look for usr/lib/debug/...: the package is written again with the paths it installs to.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # Its documents are those of the package it belongs to (and depends on), as in Debian's own
  # debug packages.
  execute_process(COMMAND dpkg-deb --field ${package} Package OUTPUT_VARIABLE debug_name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" main_package "${debug_name}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${main_package} ${tree}/usr/share/doc/${debug_name} SYMBOLIC)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${tree}/${file})
      continue()
    endif()
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
