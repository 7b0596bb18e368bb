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

# Boost.Asio with C++20 coroutines; one shared target. Its non-template code (scheduler, reactor,
# sockets, errors) is compiled once in this library instead of inline in each of the ~60 units
# that include Asio, so every unit that includes Asio must see the same definitions: they come
# with linking zarv_asio, directly or through zarv_rt and zarv_proto.
add_library(zarv_asio STATIC ${CMAKE_SOURCE_DIR}/src/rt/compiled/asio.cpp)
target_link_libraries(zarv_asio PUBLIC Boost::headers Boost::system Threads::Threads)
target_compile_definitions(zarv_asio PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
                           BOOST_ASIO_SEPARATE_COMPILATION)
