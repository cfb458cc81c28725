# The build settings: the service addresses and public client identifiers the program and the pages
# are built for, and the updater's release key. This cache is their one source: the native code
# gets them as compile definitions, the pages get them as the VITE_* variables of their build
# through ${CMAKE_BINARY_DIR}/generated/pages.env (scripts/build.sh hands that file to Vite).
# The defaults are the local demo services (tools/demo-cloud); a release passes its own, e.g.
#   scripts/build.sh -DTARNWELL_API_URL=https://api.example.com -DTARNWELL_UPDATER_PUBKEY=<key>

# ---- shared by the program and the pages ----
set(TARNWELL_API_URL "http://127.0.0.1:47801" CACHE STRING "Backend base address (no trailing slash)")
set(TARNWELL_PELLORY_API "http://127.0.0.1:47803" CACHE STRING "OKR service base address (no trailing slash)")
set(TARNWELL_OAUTH_URL "http://127.0.0.1:47804" CACHE STRING "Account platform base address (no trailing slash)")
set(TARNWELL_OAUTH_CLIENT_ID "6f1d2c3b-4a59-4e8f-9b7a-2d3c4e5f6a71" CACHE STRING "Account platform OAuth client id")
# The sign-in's loopback redirect: fixed (the listener takes port 4000, path /callback).
set(TARNWELL_REDIRECT_URL "http://localhost:4000/callback")
# ---- the program only ----
set(TARNWELL_SLACK_URL "http://127.0.0.1:47805" CACHE STRING "Slack OAuth page and Web API base address (no trailing slash)")
# base64 of the minisign public-key file that releases are signed with; "demo" takes the local demo
# services' release key (made in their state folder at first start; scripts/demo-ready.sh), as
# scripts/root-ca.sh takes their root certificate.
set(TARNWELL_UPDATER_PUBKEY "demo" CACHE STRING "Updater public key (base64 of a minisign public-key file), or demo")
# ---- the pages only ----
set(TARNWELL_SLACK_CLIENT_ID "4815162342108.1123581321345" CACHE STRING "Slack app OAuth client id (pages)")
set(TARNWELL_PUSHER_APP_KEY "4e2f9a1c7b3d5e8f0a6c" CACHE STRING "Realtime service app key (pages)")
set(TARNWELL_PUSHER_CLUSTER "ap4" CACHE STRING "Realtime service cluster (pages)")
set(TARNWELL_PUSHER_HOST "127.0.0.1" CACHE STRING "Realtime service host; empty: the cluster's own (pages)")
set(TARNWELL_PUSHER_PORT "47802" CACHE STRING "Realtime service port; empty: the protocol's default (pages)")
set(TARNWELL_PUSHER_TLS "false" CACHE STRING "Realtime service over TLS: true or false (pages)")

# Each value goes into C++ string literals and a KEY=VALUE file: one line of plain characters.
foreach(setting TARNWELL_API_URL TARNWELL_PELLORY_API TARNWELL_OAUTH_URL TARNWELL_OAUTH_CLIENT_ID TARNWELL_SLACK_URL
                TARNWELL_UPDATER_PUBKEY TARNWELL_SLACK_CLIENT_ID TARNWELL_PUSHER_APP_KEY TARNWELL_PUSHER_CLUSTER
                TARNWELL_PUSHER_HOST TARNWELL_PUSHER_PORT TARNWELL_PUSHER_TLS)
  if("${${setting}}" MATCHES "[\"\\\\\n\r;$`]")
    message(FATAL_ERROR "${setting} may not contain quotes, back-slashes, semicolons, dollar signs, back-quotes or line breaks")
  endif()
endforeach()
foreach(setting TARNWELL_API_URL TARNWELL_PELLORY_API TARNWELL_OAUTH_URL TARNWELL_SLACK_URL)
  if(NOT "${${setting}}" MATCHES "^https?://[^/]+$")
    message(FATAL_ERROR "${setting} must be an http(s) origin without a trailing slash, not \"${${setting}}\"")
  endif()
endforeach()

# The demo services' state folder whose release key a "demo" build trusts: their own default
# (XDG_STATE_HOME, else ~/.local/state, then tarnwell-demo-cloud) at the first configuration, then
# kept, so a later configuration from another home (a test's) does not swap the key. A folder
# that is gone is chosen afresh.
set(demo_state_default "$ENV{XDG_STATE_HOME}")
if(demo_state_default STREQUAL "")
  set(demo_state_default "$ENV{HOME}/.local/state")
endif()
set(demo_state_default "${demo_state_default}/tarnwell-demo-cloud")
set(TARNWELL_DEMO_STATE_DIR "${demo_state_default}" CACHE PATH "Demo services' state folder whose release key a demo build trusts")
if(NOT IS_DIRECTORY "${TARNWELL_DEMO_STATE_DIR}" AND NOT TARNWELL_DEMO_STATE_DIR STREQUAL demo_state_default)
  message(STATUS "The demo state folder ${TARNWELL_DEMO_STATE_DIR} is gone: using ${demo_state_default}")
  set(TARNWELL_DEMO_STATE_DIR "${demo_state_default}" CACHE PATH "Demo services' state folder whose release key a demo build trusts" FORCE)
endif()

# The updater's key as it goes into the manifest; the demo services' key is read from their own
# answer (their first start makes it). That answer is kept in generated/demo-ready.json, where
# scripts/build.sh has scripts/root-ca.sh take the demo CA from, rather than start them again.
set(demo_ready_file ${CMAKE_BINARY_DIR}/generated/demo-ready.json)
if(TARNWELL_UPDATER_PUBKEY STREQUAL "demo")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TARNWELL_DEMO_STATE_DIR=${TARNWELL_DEMO_STATE_DIR}
                          bash ${CMAKE_SOURCE_DIR}/scripts/demo-ready.sh
                  OUTPUT_VARIABLE demo_ready ERROR_VARIABLE demo_error RESULT_VARIABLE demo_status)
  if(NOT demo_status EQUAL 0)
    message(FATAL_ERROR "The demo services' release key could not be read (scripts/demo-ready.sh):\n${demo_error}")
  endif()
  string(JSON TARNWELL_UPDATER_PUBKEY_VALUE GET "${demo_ready}" updater_public_key)
  file(WRITE ${demo_ready_file} "${demo_ready}")
else()
  set(TARNWELL_UPDATER_PUBKEY_VALUE "${TARNWELL_UPDATER_PUBKEY}")
  # Not read for this build: a description left by an earlier configuration would be stale.
  file(REMOVE ${demo_ready_file})
endif()
# A minisign public-key file (a comment line and the key line) in base64 is 152 characters.
if(NOT TARNWELL_UPDATER_PUBKEY_VALUE MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TARNWELL_UPDATER_PUBKEY must be the base64 of a minisign public-key file (or demo)")
endif()

set_source_files_properties(${CMAKE_SOURCE_DIR}/src/script/slack.cpp PROPERTIES COMPILE_DEFINITIONS
  "TARNWELL_SLACK_URL=\"${TARNWELL_SLACK_URL}\"")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/script/env.cpp PROPERTIES COMPILE_DEFINITIONS
  "TARNWELL_API_URL=\"${TARNWELL_API_URL}\";TARNWELL_PELLORY_API=\"${TARNWELL_PELLORY_API}\";TARNWELL_OAUTH_URL=\"${TARNWELL_OAUTH_URL}\";TARNWELL_OAUTH_CLIENT_ID=\"${TARNWELL_OAUTH_CLIENT_ID}\";TARNWELL_REDIRECT_URL=\"${TARNWELL_REDIRECT_URL}\"")

# The pages' VITE_* settings, from the same values (the file is rewritten only when they change).
set(pages_env "VITE_API_URL=${TARNWELL_API_URL}
VITE_PELLORY_API=${TARNWELL_PELLORY_API}
VITE_OAUTH_URL=${TARNWELL_OAUTH_URL}
VITE_OAUTH_CLIENT_ID=${TARNWELL_OAUTH_CLIENT_ID}
VITE_REDIRECT_URL=${TARNWELL_REDIRECT_URL}
VITE_SLACK_CLIENT_ID=${TARNWELL_SLACK_CLIENT_ID}
VITE_PUSHER_APP_KEY=${TARNWELL_PUSHER_APP_KEY}
VITE_PUSHER_CLUSTER=${TARNWELL_PUSHER_CLUSTER}
VITE_PUSHER_HOST=${TARNWELL_PUSHER_HOST}
VITE_PUSHER_PORT=${TARNWELL_PUSHER_PORT}
VITE_PUSHER_TLS=${TARNWELL_PUSHER_TLS}
")
set(pages_env_file ${CMAKE_BINARY_DIR}/generated/pages.env)
set(pages_env_old "")
if(EXISTS ${pages_env_file})
  file(READ ${pages_env_file} pages_env_old)
endif()
if(NOT pages_env_old STREQUAL pages_env)
  file(WRITE ${pages_env_file} "${pages_env}")
endif()
