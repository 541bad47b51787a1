# The Debian packages: `cpack -G DEB` in the build tree (packaging/test-packages does it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEXLIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vexlin server)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE vexlin)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEXLIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEXLIN_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VEXLIN_PACKAGE_NAME vexlin)
set(CPACK_COMPONENT_VEXLIN_DESCRIPTION
"client for a self-hosted tunnel service
vexlin publishes services that run on this computer (an HTTP server, a TCP
service such as SSH, a UDP service) under a public address that a tunnel
server assigns, and keeps them published, reconnecting on its own. It can
also share a directory read-only and run a small demonstration web app.
.
The package holds the program, its manual page, completion for bash, zsh and
fish, and a user unit that runs every configured tunnel
(systemctl --user enable --now vexlin).")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vexlin-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
"self-hostable tunnel server for vexlin clients
vexlin-server gives vexlin clients public addresses: http tunnels by host
name, tcp and udp tunnels on ports of their own. One process with one
listener serves the clients' WebSocket connections and the visitors, with
optional TLS.
.
The package holds the server, its manual page, completion for bash, zsh and
fish, and a hardened system unit, vexlin-server.service, which is left
disabled until tokens are set up; its options go in /etc/default/vexlin-server.")
# /etc/default/vexlin-server is the package's one conffile (debian/vexlin-server/conffiles).
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/vexlin-server/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/vexlin-server/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/vexlin-server/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/vexlin-server/postrm)

include(CPack)
