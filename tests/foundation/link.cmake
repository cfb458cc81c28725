# Included by the top-level CMakeLists.txt for tests/foundation (label and target in ${label}).
# Tests that need a special environment run a second time inside it; their plain runs skip.
add_test(NAME foundation.StoreAtomicSave.in_pid_namespace
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/in_pid_namespace.sh $<TARGET_FILE:tests_${label}>
                 --gtest_filter=StoreAtomicSave.*)
add_test(NAME foundation.SecretService.private_keyring
         COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/with_private_keyring.sh $<TARGET_FILE:tests_${label}>
                 --gtest_filter=SecretService.*)
set_tests_properties(foundation.StoreAtomicSave.in_pid_namespace foundation.SecretService.private_keyring
                     PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77 TIMEOUT 120)
