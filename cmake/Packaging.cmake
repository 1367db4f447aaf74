# The Debian package, made by CPack (scripts/package). Its layout:
#
#   /usr/lib/device-ingest/device-ingest   the service; the unit starts it by this path
#   /usr/lib/device-ingest/<file>          links to /etc/device-ingest/<file>, for app.config.json,
#                                          datasource.config.json and log.xml
#   /etc/device-ingest/                    those files, conffiles (the admin's edits survive upgrades)
#   /lib/systemd/system/                   device-ingest.service
#   /usr/share/device-ingest/              schema/, grafana/ (dashboard), prometheus/ (scrape example)
#   /usr/share/doc/device-ingest/          copyright, changelog.gz, README.md
#
# The service looks for its configuration in the folder of the path it was started by
# (argv[0], links not resolved), then in its working folder. Started by its real path, it
# finds the links beside it wherever it runs; the unit's working folder /var/lib/device-ingest
# then holds only state (the SQLite file, log/). A link in /usr/bin would make the service
# look in /usr/bin, so there is none: the unit is the way to run it.
# The system user and the state folder belong to the maintainer scripts in packaging/.

set(INGEST_PACKAGE device-ingest)
set(INGEST_PACKAGE_CONF app.config.json datasource.config.json log.xml)

# Files and folders as Debian wants them (0644, 0755), whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS device-ingest RUNTIME DESTINATION /usr/lib/${INGEST_PACKAGE})
set(INGEST_PACKAGE_LINKS ${CMAKE_BINARY_DIR}/package/links)
file(MAKE_DIRECTORY ${INGEST_PACKAGE_LINKS})
foreach(conf IN LISTS INGEST_PACKAGE_CONF)
  install(FILES conf/${conf} DESTINATION /etc/${INGEST_PACKAGE})
  file(CREATE_LINK /etc/${INGEST_PACKAGE}/${conf} ${INGEST_PACKAGE_LINKS}/${conf} SYMBOLIC)
  install(FILES ${INGEST_PACKAGE_LINKS}/${conf} DESTINATION /usr/lib/${INGEST_PACKAGE})
endforeach()
install(FILES conf/systemd/device-ingest.service DESTINATION /lib/systemd/system)
install(DIRECTORY conf/schema conf/grafana conf/prometheus conf/postgres DESTINATION /usr/share/${INGEST_PACKAGE})

# The package version: the project's, and in a git checkout the commit count and
# `git describe` (hyphens become dots, which Debian allows in a version without revision),
# so that every later commit makes a later version.
set(INGEST_PACKAGE_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE INGEST_PACKAGE_COMMITS
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE INGEST_PACKAGE_COMMITS_FAILED)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE INGEST_PACKAGE_DESCRIBE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE INGEST_PACKAGE_DESCRIBE_FAILED)
  if(NOT INGEST_PACKAGE_COMMITS_FAILED AND NOT INGEST_PACKAGE_DESCRIBE_FAILED)
    string(REPLACE "-" "." INGEST_PACKAGE_DESCRIBE "${INGEST_PACKAGE_DESCRIBE}")
    string(APPEND INGEST_PACKAGE_VERSION "+git${INGEST_PACKAGE_COMMITS}.${INGEST_PACKAGE_DESCRIBE}")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${INGEST_PACKAGE})
set(CPACK_PACKAGE_VERSION ${INGEST_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stores readings of field collectors sent over HTTP in a database")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Field collectors (Modbus gateways and the like) POST their readings over\n"
  "HTTP or HTTPS to /modbus/data/post; every reading becomes a row of the table\n"
  "device_rt in SQLite (the default, under /var/lib/device-ingest), PostgreSQL\n"
  "or an ODBC database. The service answers health checks and serves Prometheus\n"
  "metrics; a Grafana dashboard and a Prometheus scrape example for them are in\n"
  "/usr/share/device-ingest.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "device-ingest maintainers <maintainers@users.noreply.c-seed-3652fc85.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries come from dpkg-shlibdeps; the rest is what the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, sqlite3")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian's documentation files: the copyright, and the changelog a native package carries
# (one entry, for this build), compressed without a time stamp.
string(TIMESTAMP INGEST_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/package/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/package/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz README.md
  DESTINATION /usr/share/doc/${INGEST_PACKAGE})

include(CPack)
