# What `cmake --install` puts on a system and how CPack turns it into a Debian
# package (scripts/package): the binary, its manual page, and the copyright and
# changelog files Debian asks of every package. Depends is computed from the
# binary's shared libraries by dpkg-shlibdeps, so it follows the build machine's
# libraries and is never written here.
include(GNUInstallDirs)

set(VELDRA_PACKAGE_MAINTAINER "Veldra node agent maintainers <node-agent@veldra.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(packaging_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})

# Debian keeps manual pages and changelogs compressed, without a timestamp
# (gzip -n) so that the same sources give the same package.
find_program(VELDRA_GZIP gzip REQUIRED)
configure_file(${packaging_dir}/veldra-node-agent.1 ${packaging_out}/veldra-node-agent.1 @ONLY)
add_custom_command(
  OUTPUT ${packaging_out}/veldra-node-agent.1.gz ${packaging_out}/changelog.gz
  COMMAND ${VELDRA_GZIP} -9nkf ${packaging_out}/veldra-node-agent.1
  COMMAND ${VELDRA_GZIP} -9nc ${packaging_dir}/changelog > ${packaging_out}/changelog.gz
  DEPENDS ${packaging_out}/veldra-node-agent.1 ${packaging_dir}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(veldra_package_docs ALL
  DEPENDS ${packaging_out}/veldra-node-agent.1.gz ${packaging_out}/changelog.gz)

install(TARGETS veldra-node-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_out}/veldra-node-agent.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging_out}/changelog.gz ${packaging_dir}/copyright DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELDRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kubectl is the installer's one channel to the cluster, but operators install
# it in many ways (a release binary, a cloud SDK, a package of their own), so
# the package only suggests it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS kubectl)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "installer of the Veldra host-monitoring agent for Kubernetes
Deploys the Veldra host-monitoring agent to every node of a Kubernetes
cluster: an OpenTelemetry Collector DaemonSet with two small busybox sidecars
that send each node's host metrics, process records and identity to the
operator's gateway. It renders the agent's manifest, applies it with kubectl,
exchanges an API key for the gateway's token when asked, waits for the
rollout and prints a report.")
include(CPack)
