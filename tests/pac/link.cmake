# Loopback ports come from tests/support (tarnwell_test_tls).
target_link_libraries(tests_${label} PRIVATE tarnwell_test_tls)
