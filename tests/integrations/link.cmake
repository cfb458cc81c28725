# In-process fake servers of the Slack and audio-track tests.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_integrations PRIVATE PkgConfig::CPP_HTTPLIB tarnwell_test_tls)
