# In-process fake servers of the sign-in and service tests.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_auth PRIVATE PkgConfig::CPP_HTTPLIB)
