# The Debian package (CPack, DEB generator): the service binary, its systemd unit, the
# settings file and the maintainer scripts that create the system user. scripts/package
# builds it; scripts/package-test installs it in a fresh bookworm root.
if(NOT TARGET signature-service)  # the fuzzing build has no service binary
  return()
endif()

install(TARGETS signature-service RUNTIME DESTINATION bin COMPONENT service)
# Absolute: the unit and the settings belong in /lib and /etc, not under the /usr prefix.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/signature-service.service
        DESTINATION /lib/systemd/system COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/default/signature-service
        DESTINATION /etc/default COMPONENT service)

# `install` and cpack build only the service, not the tests and benchmarks of `all`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL service)
set(CPACK_DEB_COMPONENT_INSTALL OFF)  # one package, not one per component
set(CPACK_PACKAGE_NAME signature-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "signature-service maintainers <signature-service@korvax.network>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "aggregated BLS signatures of the korvax signer nodes over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Asks every korvax signer node for its BLS signature (BN254) in parallel, checks and sums\nthe answers and serves the aggregate with its EVM forms and merkle proof. Runs as a\nhardened systemd service under the system user signature-service.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # signature-service_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Merged with what dpkg-shlibdeps finds: postinst and postrm manage the system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# conffiles: dpkg keeps an operator's /etc/default/signature-service across upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)  # scripts 0755, whatever the checkout's modes
include(CPack)
