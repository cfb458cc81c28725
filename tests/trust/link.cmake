# The trust tests reuse the blocking tests' helpers (fake runner, private home) and the intercepting
# proxy tests' helpers (test CA, TLS client, proxy server).
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_sources(tests_${label} PRIVATE ${CMAKE_SOURCE_DIR}/tests/mitm/support.cpp ${CMAKE_SOURCE_DIR}/tests/pac/support.cpp)
target_link_libraries(tests_${label} PRIVATE PkgConfig::HTTPLIB tarnwell_test_tls)
