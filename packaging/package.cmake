# SPDX-License-Identifier: MIT
# What the installed meter carries besides its executable and modules (the menu entry, the icon,
# the AppStream metadata, the manual page, the copyright and the changelog), and the Debian
# package that `cpack -G DEB` makes of it all.
set(MELVAR_APP_ID "org.vostrel.vostrel")
set(MELVAR_MAINTAINER "vostrel developers <maintainers@vostrel.org>")
set(source "${PROJECT_SOURCE_DIR}/packaging")
set(built "${PROJECT_BINARY_DIR}/packaging")

# Debian keeps manual pages and changelogs compressed, without a name or time stamp in the gzip
# header, so the same sources give the same package.
configure_file("${source}/vostrel.1.in" "${built}/vostrel.1" @ONLY)
add_custom_command(OUTPUT "${built}/vostrel.1.gz"
                   COMMAND gzip -9n -c "${built}/vostrel.1" > "${built}/vostrel.1.gz"
                   DEPENDS "${built}/vostrel.1" VERBATIM)
add_custom_command(OUTPUT "${built}/changelog.gz"
                   COMMAND gzip -9n -c "${source}/changelog" > "${built}/changelog.gz"
                   DEPENDS "${source}/changelog" VERBATIM)
add_custom_target(vostrel-docs ALL DEPENDS "${built}/vostrel.1.gz" "${built}/changelog.gz")

install(FILES "${source}/${MELVAR_APP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${source}/vostrel.svg" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${source}/${MELVAR_APP_ID}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES "${built}/vostrel.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${source}/copyright" "${built}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack -G DEB`: the dependencies come from dpkg-shlibdeps over what is installed, plus the
# faces the texts are drawn in, which are opened by path; no maintainer scripts, so installing
# starts nothing (the person starts the meter, or login does).
set(CPACK_PACKAGE_NAME "vostrel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${MELVAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network traffic meter for the desktop panel")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vostrel shows the current download and upload speed, or today's two volumes,
as a two-line title in the desktop's panel, refreshed every 2, 5, 10 or 30
seconds. Its menu holds a graph of both speeds over the last five minutes,
tallies for today, for all time and since start, and launch at login. When
the default route goes through a VPN tunnel it counts the tunnel's bytes,
otherwise the bytes of all TCP flows. Its texts are Russian.

It shows itself as a StatusNotifierItem on KDE Plasma, GNOME with the
AppIndicator extension, Xfce, LXQt and waybar, and docked in an XEmbed system
tray on Xfce, trayer, tint2 and i3bar; without a panel it counts headless.
The command line prints the counters once (-sample) or the launch-at-login
state (-login-status).")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Stripped as Debian strips (the symbols, and the compiler's notes that nothing reads), once the
# files are staged; cpack's own stripping would leave the notes.
set(CPACK_STRIP_FILES OFF)
set(CPACK_MELVAR_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS "${source}/strip.cmake")
include(CPack)
