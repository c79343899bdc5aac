# pugixml and SQLite for the Windows build, compiled by the cross compiler as
# static libraries from the Debian sources that scripts/windows-deps.sh
# brings into QVMDB_WINDOWS_DEPS (build/windows/deps by default). The Linux
# build uses Debian's libpugixml-dev and libsqlite3-dev instead.
#
# Targets: pugixml, sqlite3 (their headers come in as system headers).
set(QVMDB_WINDOWS_DEPS ${PROJECT_BINARY_DIR}/deps CACHE PATH
    "Folder of scripts/windows-deps.sh (the pugixml and SQLite sources)")
set(QVMDB_WINDOWS_DEP_SOURCES ${QVMDB_WINDOWS_DEPS}/sources)

foreach(file pugixml/pugixml.cpp sqlite3/sqlite3.c sqlite3/OPTIONS)
  if(NOT EXISTS ${QVMDB_WINDOWS_DEP_SOURCES}/${file})
    message(FATAL_ERROR "${QVMDB_WINDOWS_DEP_SOURCES}/${file} is missing: the Windows build "
            "needs the pugixml and SQLite sources; scripts/windows.sh brings them "
            "(scripts/windows-deps.sh ${QVMDB_WINDOWS_DEPS})")
  endif()
endforeach()

# Third-party code: no warning flags of ours, no debug information (it halves
# the time sqlite3.c takes to compile).
add_library(pugixml STATIC ${QVMDB_WINDOWS_DEP_SOURCES}/pugixml/pugixml.cpp)
target_include_directories(pugixml SYSTEM PUBLIC ${QVMDB_WINDOWS_DEP_SOURCES}/pugixml)
target_compile_options(pugixml PRIVATE -g0)

# The amalgamation is compiled with the options its parser was generated with
# (Debian's choices, listed in scripts/windows-deps.sh).
file(READ ${QVMDB_WINDOWS_DEP_SOURCES}/sqlite3/OPTIONS QVMDB_SQLITE_OPTIONS)
string(STRIP "${QVMDB_SQLITE_OPTIONS}" QVMDB_SQLITE_OPTIONS)
separate_arguments(QVMDB_SQLITE_OPTIONS UNIX_COMMAND "${QVMDB_SQLITE_OPTIONS}")
add_library(sqlite3 STATIC ${QVMDB_WINDOWS_DEP_SOURCES}/sqlite3/sqlite3.c)
target_include_directories(sqlite3 SYSTEM PUBLIC ${QVMDB_WINDOWS_DEP_SOURCES}/sqlite3)
target_compile_options(sqlite3 PRIVATE -g0 ${QVMDB_SQLITE_OPTIONS})
# The options that change the API the header declares.
target_compile_definitions(sqlite3 PUBLIC SQLITE_ENABLE_COLUMN_METADATA)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QVMDB_WINDOWS_DEP_SOURCES}/sqlite3/OPTIONS)
