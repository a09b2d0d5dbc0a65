# Installation and the Debian package. The windows' program and the capture program go to
# libexec: they are started through the launcher, which sets up the data directory (and, for a
# user newly added to the capture group, the group).
include(GNUInstallDirs)

# The launcher finds the binary relative to itself: the build's install prefix (often
# /usr/local) and the package's (/usr) differ, and both use the same configured launcher.
file(RELATIVE_PATH RATEWICK_BINARY_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/ratewick/ratewick)
file(RELATIVE_PATH RATEWICK_CAPTURE_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/ratewick/ratewick-capture)
configure_file(${PROJECT_SOURCE_DIR}/res/desktop/ratewick-launcher.in
               ${PROJECT_BINARY_DIR}/ratewick-launcher @ONLY)

if(TARGET ratewick)
    install(TARGETS ratewick RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/ratewick)
endif()
# The capturing program, beside the program binary (where the program looks for it); it alone
# carries the capture capability.
if(TARGET ratewick-capture)
    install(TARGETS ratewick-capture RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/ratewick)
endif()
install(PROGRAMS ${PROJECT_BINARY_DIR}/ratewick-launcher
        DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ratewick)
install(FILES ${PROJECT_SOURCE_DIR}/res/desktop/ratewick.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/res/desktop/org.ratewick.Ratewick.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The manual: HTML (Help -> Manual opens it) and the man page ratewick(1).
install(FILES ${PROJECT_SOURCE_DIR}/docs/manual.html DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ratewick)
# Manual pages are installed compressed, as Debian does (gzip -9n: no name or time stamp, so the
# package is reproducible).
set(man_page ${PROJECT_BINARY_DIR}/ratewick.1.gz)
add_custom_command(OUTPUT ${man_page}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/docs/ratewick.1 ${man_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/ratewick.1 VERBATIM)
add_custom_target(ratewick_man_page ALL DEPENDS ${man_page})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(icon_dir ${PROJECT_SOURCE_DIR}/res/icons)
if(EXISTS ${icon_dir}/ratewick.svg)
    install(FILES ${icon_dir}/ratewick.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
foreach(size 16 22 24 32 48 64 128 256)
    if(EXISTS ${icon_dir}/ratewick-${size}.png)
        install(FILES ${icon_dir}/ratewick-${size}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
                RENAME ratewick.png)
    endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ratewick)
set(CPACK_PACKAGE_VENDOR "The Ratewick developers")
set(CPACK_PACKAGE_CONTACT "The Ratewick developers <ratewick@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop traffic meter with daily totals")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package carries the program without its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Runtime libraries come from shlibdeps; the post-install step needs setcap (libcap2-bin) and
# addgroup/adduser (adduser); the launcher needs sg (login).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qt6-wayland: the toolkit's Wayland platform, so that Ratewick runs natively on a Wayland session.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, adduser, login, fonts-liberation, qt6-wayland")
# The post-install step names the capture program where the package puts it.
set(RATEWICK_CAPTURE_BINARY
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/ratewick/ratewick-capture)
configure_file(${PROJECT_SOURCE_DIR}/res/desktop/postinst.in
               ${PROJECT_BINARY_DIR}/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
