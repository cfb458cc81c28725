# Runs inside `cmake --install`: makes bin/tarnwell (a relative symbolic link, so the tree can be
# moved) and the desktop entry whose Exec names the final location of bin/tarnwell.
# In: CMAKE_INSTALL_PREFIX, $ENV{DESTDIR}, TARNWELL_APP_DIR, TARNWELL_DESKTOP_TEMPLATE.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)  # the install script itself runs with old policies (@VAR@ expansion)
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${prefix}")

file(MAKE_DIRECTORY "${root}/bin")
set(link "${root}/bin/tarnwell")
message(STATUS "Installing: ${link}")
file(REMOVE "${link}")
file(CREATE_LINK "../${TARNWELL_APP_DIR}/tarnwell" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")

# Exec value: % doubled; a path with a reserved character (a blank, a quote, \ > < ~ | & ; $ * ? #
# ( ) `) goes in double quotes with " ` $ \ escaped by a backslash, and every backslash is escaped
# once more for the string value. A plain path stays unquoted: xdg-open without a known desktop
# takes the first word of Exec as the program, quotes included. Control characters cannot be
# written.
set(exe "${prefix}/bin/tarnwell")
foreach(code RANGE 1 31)
  string(ASCII ${code} control)
  string(FIND "${exe}" "${control}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the install prefix holds a control character; the desktop entry cannot name it")
  endif()
endforeach()
if(exe MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" q "${exe}")
  string(REPLACE "\"" "\\\"" q "${q}")
  string(REPLACE "`" "\\`" q "${q}")
  string(REPLACE "$" "\\$" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  string(REPLACE "\\" "\\\\" q "${q}")
  set(TARNWELL_DESKTOP_EXEC "\"${q}\"")
else()
  string(REPLACE "%" "%%" TARNWELL_DESKTOP_EXEC "${exe}")
endif()

set(entry "${root}/share/applications/com.tarnwell-app.app.desktop")
message(STATUS "Installing: ${entry}")
file(READ "${TARNWELL_DESKTOP_TEMPLATE}" text)
string(REPLACE "@TARNWELL_DESKTOP_EXEC@" "${TARNWELL_DESKTOP_EXEC}" text "${text}")
file(WRITE "${entry}" "${text}")
file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")

# Straight into a live prefix (no DESTDIR): refresh the desktop's caches so the tarnwellhq:
# handler and the icon are found at once. A packaged install leaves this to its post-install step.
if("$ENV{DESTDIR}" STREQUAL "")
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" "${root}/share/applications"
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
  find_program(gtk_update_icon_cache gtk-update-icon-cache)
  if(gtk_update_icon_cache AND EXISTS "${root}/share/icons/hicolor/index.theme")
    execute_process(COMMAND "${gtk_update_icon_cache}" -q -t "${root}/share/icons/hicolor"
                    OUTPUT_QUIET ERROR_QUIET)
  endif()
endif()
cmake_policy(POP)
