# `cmake --install build --prefix DIR` lays the application out as the installed executable looks
# for it (src/paths.hpp):
#
#   DIR/bin/tarnwell                         symbolic link to ../lib/tarnwell/tarnwell
#   DIR/lib/tarnwell/tarnwell                the executable; beside it, as in a build folder:
#                    presence_detector       the camera presence detector
#                    networksetup, defaults, tccutil, security   the stand-ins of the macOS tools
#                    binaries/piper/         piper.exe and its two voice files
#                    gstreamer-1.0/          the pages' media source for app:// and asset://
#                    models/                 downloaded language models (one folder per model)
#   DIR/share/tarnwell/web/                  the built pages (web/dist, with sounds/ and any
#                                            face-detector folder the pages ship)
#   DIR/share/tarnwell/resources/            the resource folder's files (the root certificate)
#   DIR/share/applications/com.tarnwell-app.app.desktop   the application and the tarnwellhq:
#                                                         address handler
#   DIR/share/icons/hicolor/scalable/apps/tarnwell.svg    its icon (also the tray icon's name)
#
# The pages (`cd web && npm run build`) and the root certificate (scripts/root-ca.sh) must exist
# first; scripts/build.sh makes both. DESTDIR is honoured; the desktop entry names the final
# location (the prefix without DESTDIR).
set(TARNWELL_INSTALL_APP_DIR lib/tarnwell)
set(TARNWELL_INSTALL_DATA_DIR share/tarnwell)

# Checked before anything is copied, so a half-built tree installs nothing.
install(CODE "
  foreach(required \"${CMAKE_SOURCE_DIR}/web/dist/index.html\"
                   \"${CMAKE_SOURCE_DIR}/resources/resources/certificates/ca.crt\")
    if(NOT EXISTS \"\${required}\")
      message(FATAL_ERROR \"\${required} is missing: run scripts/build.sh (it builds the pages and places the root certificate) before installing\")
    endif()
  endforeach()
")

install(TARGETS tarnwell presence_detector
                standin_networksetup standin_defaults standin_tccutil standin_security
        RUNTIME DESTINATION ${TARNWELL_INSTALL_APP_DIR})
install(TARGETS piper_standin RUNTIME DESTINATION ${TARNWELL_INSTALL_APP_DIR}/binaries/piper)
install(FILES ${CMAKE_SOURCE_DIR}/tools/piper/en_US-hfc_female-medium.onnx
              ${CMAKE_SOURCE_DIR}/tools/piper/en_US-hfc_female-medium.json
        DESTINATION ${TARNWELL_INSTALL_APP_DIR}/binaries/piper)
install(TARGETS tarnwell_media_source LIBRARY DESTINATION ${TARNWELL_INSTALL_APP_DIR}/gstreamer-1.0)
# The models folder exists from the start (downloads also create it when missing).
install(DIRECTORY DESTINATION ${TARNWELL_INSTALL_APP_DIR}/models)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/dist/ DESTINATION ${TARNWELL_INSTALL_DATA_DIR}/web
        PATTERN .tarnwell-build-stamp EXCLUDE)  # scripts/build.sh's note of what it built
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${TARNWELL_INSTALL_DATA_DIR})

install(FILES ${CMAKE_SOURCE_DIR}/web/public/mark.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME tarnwell.svg)

# bin/tarnwell and the desktop entry depend on the final prefix, so they are made at install time.
install(CODE "
  set(TARNWELL_APP_DIR \"${TARNWELL_INSTALL_APP_DIR}\")
  set(TARNWELL_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/tarnwell.desktop.in\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_links.cmake\")
")

# The installed layout, checked by installing into a temporary prefix and running the installed
# program (ctest -L install).
add_test(NAME install_layout
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/check.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_layout PROPERTIES LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77)
