# Every dependency comes from the distribution's packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
# libzip's own CMake package insists on its command-line tools; pkg-config needs only the library.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(EXPAT REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# Only the desktop library links X11.
find_package(X11 REQUIRED)

add_library(tavek_deps INTERFACE)
add_library(tavek::deps ALIAS tavek_deps)
target_link_libraries(tavek_deps INTERFACE
  SQLiteCpp SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  Boost::headers CURL::libcurl PkgConfig::LIBZIP EXPAT::EXPAT ICU::uc ICU::i18n Threads::Threads)
target_include_directories(tavek_deps INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
