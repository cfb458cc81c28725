# Included by the top-level CMakeLists.txt for tests/presence (label and target in ${label}).
# A scripted detector program for the tests, and the kill tests run a second time inside a PID
# namespace of their own (their plain runs skip).
add_executable(presence_fake_detector ${CMAKE_CURRENT_LIST_DIR}/fake/fake_detector.cpp)
target_compile_options(presence_fake_detector PRIVATE ${TARNWELL_WARNINGS})
target_include_directories(presence_fake_detector PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_dependencies(tests_${label} presence_fake_detector presence_detector)
target_compile_definitions(tests_${label} PRIVATE
  TARNWELL_FAKE_DETECTOR="$<TARGET_FILE:presence_fake_detector>"
  TARNWELL_STAND_IN_DETECTOR="$<TARGET_FILE:presence_detector>")
add_test(NAME presence.PresenceKill.in_pid_namespace
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/in_pid_namespace.sh $<TARGET_FILE:tests_${label}>
                 --gtest_filter=PresenceKill.*)
set_tests_properties(presence.PresenceKill.in_pid_namespace
                     PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77 TIMEOUT 120)
