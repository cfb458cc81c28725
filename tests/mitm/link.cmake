# The fake signing backend of the key pair tests is a small cpp-httplib server; the test root and
# loopback sockets come from tests/support (tarnwell_test_tls).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_${label} PRIVATE PkgConfig::HTTPLIB tarnwell_test_tls)
