# Third-party libraries, all from Debian packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS json url system)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(OpenSSL REQUIRED)
# Only the tests and benchmarks need these; the program builds without them.
find_package(GTest)
find_package(benchmark)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(CLI11 2.1 CONFIG REQUIRED)

# Boost.Asio with C++20 coroutines, used header-only; one shared interface target.
add_library(zarv_asio INTERFACE)
target_link_libraries(zarv_asio INTERFACE Boost::headers Boost::system Threads::Threads)
target_compile_definitions(zarv_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
