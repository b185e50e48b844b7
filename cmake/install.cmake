# `make install` / `cmake --install`: the binary, the systemd unit and its system user, certbot's
# folders for that user, and the README; `make package` turns the same into a .deb with CPack.
include(GNUInstallDirs)

install(TARGETS vorna RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# systemd looks for units and sysusers files under the prefix's lib/ (/usr/lib, /usr/local/lib).
# The unit names the binary by its full path, fixed when the build is configured: install with
# the prefix the build was configured with.
configure_file(${CMAKE_SOURCE_DIR}/packaging/vorna.service.in
               ${CMAKE_BINARY_DIR}/packaging/vorna.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vorna.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vorna.sysusers
        DESTINATION lib/sysusers.d RENAME vorna.conf)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/certbot/letsencrypt/cli.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vorna/certbot/letsencrypt)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/service.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME vorna)
set(CPACK_PACKAGE_VENDOR "ZENVA")
set(CPACK_PACKAGE_CONTACT "ZENVA Vorna maintainers <vorna@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZENVA Vorna: a self-contained multi-site web server")
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.1.0)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "certbot")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "php-cgi")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
