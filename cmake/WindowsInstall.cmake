# The folder to copy to a Windows machine: `cmake --install build/windows --strip --prefix <dir>`.
#
#   device-ingest.exe            the service; static, it needs no DLL besides Windows' own
#   app.config.json, datasource.config.json, log.xml
#                                its configuration, found beside the .exe
#   device-ingest.db             an empty SQLite database with the schema, made here with the
#                                host's sqlite3 (the file format is the same on every platform)
#   schema/, grafana/, prometheus/, README.md
install(TARGETS device-ingest RUNTIME DESTINATION .)
install(FILES conf/app.config.json conf/datasource.config.json conf/log.xml README.md DESTINATION .)
install(DIRECTORY conf/schema conf/grafana conf/prometheus conf/postgres DESTINATION .)

find_program(INGEST_HOST_SQLITE3 sqlite3 REQUIRED)
set(INGEST_EMPTY_DATABASE ${CMAKE_BINARY_DIR}/device-ingest.db)
add_custom_command(OUTPUT ${INGEST_EMPTY_DATABASE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${INGEST_EMPTY_DATABASE}
  COMMAND ${INGEST_HOST_SQLITE3} ${INGEST_EMPTY_DATABASE} < ${CMAKE_SOURCE_DIR}/conf/schema/sqlite.sql
  DEPENDS ${CMAKE_SOURCE_DIR}/conf/schema/sqlite.sql
  COMMENT "Making the empty SQLite database of the Windows folder")
add_custom_target(empty_database ALL DEPENDS ${INGEST_EMPTY_DATABASE})
install(FILES ${INGEST_EMPTY_DATABASE} DESTINATION .)
