# In-process backend of the download tests; the Piper stand-in for the speech tests.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_models PRIVATE PkgConfig::CPP_HTTPLIB)
target_compile_definitions(tests_models PRIVATE PIPER_STANDIN_DIR="$<TARGET_FILE_DIR:piper_standin>")
add_dependencies(tests_models piper_standin)
