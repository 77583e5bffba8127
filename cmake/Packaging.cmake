# The Debian package (cpack -G DEB in the build folder), and libwebp's mux
# and demux libraries, which are delivered with seatwatch: the package
# depends on them and a test loads them, though no program links them.

option(SEATWATCH_WEBP "Deliver libwebp's mux and demux libraries with the package" ON)
set(webp_packages "")
if(SEATWATCH_WEBP AND NOT SEATWATCH_FUZZ)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(WEBP QUIET libwebpmux libwebpdemux)
  endif()
  if(NOT WEBP_FOUND)
    # NOTICE keeps the advice on one line; the error below stops the build.
    message(NOTICE "seatwatch: libwebpmux and libwebpdemux not found by pkg-config; "
      "install them with: apt-get install pkg-config libwebp-dev")
    message(FATAL_ERROR "libwebp's mux and demux libraries are missing "
      "(-DSEATWATCH_WEBP=OFF builds without delivering them)")
  endif()
  pkg_get_variable(WEBP_LIBDIR libwebpmux libdir)
  set(webpmux "${WEBP_LIBDIR}/libwebpmux.so")
  set(webpdemux "${WEBP_LIBDIR}/libwebpdemux.so")
  if(TARGET seatwatch_tests)
    target_sources(seatwatch_tests PRIVATE tests/webp_delivered_test.cpp)
    target_compile_definitions(seatwatch_tests PRIVATE
      WEBPMUX_PATH="${webpmux}" WEBPDEMUX_PATH="${webpdemux}"
      WEBP_VERSION="${WEBP_libwebpmux_VERSION}")
    target_link_libraries(seatwatch_tests PRIVATE ${CMAKE_DL_LIBS})
  endif()
  # The packages that ship the delivered libraries, as dpkg knows them.
  foreach(lib IN ITEMS "${webpmux}" "${webpdemux}")
    get_filename_component(real "${lib}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(owner)
      list(APPEND webp_packages "${owner}")
    endif()
  endforeach()
  if(NOT webp_packages)
    set(webp_packages libwebpmux3 libwebpdemux2)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME seatwatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "seatwatch developers <seatwatch@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "status of floating licence servers")
# Plain lines: CPack indents each by one space, which Debian shows as a
# paragraph; a second space would show the line verbatim.
set(CPACK_PACKAGE_DESCRIPTION "seatwatch reads a floating licence file, finds the one server or the three
redundant servers it names, tells whether each can be reached over TCP
(IPv4 or IPv6) and prints the status report each server sends back.
.
check_seatwatch reports the same to Nagios, Icinga, Naemon and other
monitoring engines, with all servers queried at once within a time limit.
seatwatch-metrics watches many licence files at once for Prometheus and
scripts, with systemd units that run it every minute for the node
exporter's textfile collector, and alerting rules. seatwatch-exporter is a
Prometheus exporter that queries the licence servers at scrape time.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN webp_packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus, prometheus-node-exporter, monitoring-plugins-common")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
# The package installs under /usr, but Debian 12 keeps configuration in /etc
# and units in /lib/systemd/system: moved there once the files are staged.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianLayout.cmake)
set(CPACK_SEATWATCH_OBJCOPY ${CMAKE_OBJCOPY})
include(CPack)
