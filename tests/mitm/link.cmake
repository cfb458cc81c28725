# The fake signing backend of the key pair tests is a small cpp-httplib server.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_${label} PRIVATE PkgConfig::HTTPLIB)
