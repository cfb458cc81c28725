# Compiles manifest/tarnwell.json into the core library (embedded_manifest_text()), with the
# updater's public key of the build settings (cmake/build_settings.cmake) in place of
# @TARNWELL_UPDATER_PUBKEY@.
set(TARNWELL_MANIFEST_JSON ${CMAKE_SOURCE_DIR}/manifest/tarnwell.json)
set(TARNWELL_MANIFEST_CPP ${CMAKE_BINARY_DIR}/generated/manifest_text.cpp)
add_custom_command(
  OUTPUT ${TARNWELL_MANIFEST_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${TARNWELL_MANIFEST_JSON} -DOUT=${TARNWELL_MANIFEST_CPP}
          -DUPDATER_PUBKEY=${TARNWELL_UPDATER_PUBKEY_VALUE} -P ${CMAKE_SOURCE_DIR}/manifest/embed.cmake
  DEPENDS ${TARNWELL_MANIFEST_JSON} ${CMAKE_SOURCE_DIR}/manifest/embed.cmake
  COMMENT "Embedding the application manifest"
  VERBATIM)
target_sources(tarnwell_core PRIVATE ${TARNWELL_MANIFEST_CPP})
