# What `cmake --install` (make install) and the Debian package (make package)
# put where, below the prefix P:
#
#   P/lib/morvik/      the programs Rules, rulesctl and haltapp beside the
#                      components, the folder the loader searches (the
#                      program's own folder) and the systemd unit starts from
#   P/bin/rulesctl     a link to P/lib/morvik/rulesctl
#   P/share/morvik/    Policies.rls, the policy definitions rulesctl init installs
#   P/share/man/       the manual pages rulesctl(1), Rules(8), Rules.rls(5),
#                      morvik-machine.ini(5), rules-session(8) and rules-notifier(1), gzipped
#   /etc/morvik/machine.ini   the settings file (a conffile of the package),
#                      every setting commented out; the installed root's
#                      machine.ini includes it (SYSCONFDIR/morvik below another prefix)
#   P/share/bash-completion/completions/rulesctl
#   P/lib/systemd/system/morvik-rules.service
#   P/share/doc/morvik-rules/   README, the docs pages, the examples, the
#                      copyright and changelog.gz
#
# The unit names the prefix the files are installed under, which may differ
# from the one configured (cmake --install --prefix, CPack): it is written at
# install time.
set(MORVIK_PACKAGE_NAME morvik-rules)

get_property(morvik_installed_components GLOBAL PROPERTY MORVIK_COMPONENTS)
list(REMOVE_ITEM morvik_installed_components testlib) # the loader tests' own library
install(TARGETS Rules rulesctl ctlzip ${morvik_installed_components}
  RUNTIME DESTINATION lib/morvik
  LIBRARY DESTINATION lib/morvik)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/morvik/rulesctl \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/rulesctl\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/rulesctl -> ../lib/morvik/rulesctl\")
")

install(FILES ${CMAKE_BINARY_DIR}/share/morvik/Policies.rls DESTINATION share/morvik)
# The manual pages and the changelog as Debian has them: gzipped with the
# best compression and no name or time stamp in the header.
set(morvik_gzipped)
foreach(page IN ITEMS ${CMAKE_BINARY_DIR}/share/man/man1/rulesctl.1 ${CMAKE_BINARY_DIR}/share/man/man8/Rules.8
                      ${PROJECT_SOURCE_DIR}/packaging/man/Rules.rls.5
                      ${PROJECT_SOURCE_DIR}/packaging/man/morvik-machine.ini.5
                      ${PROJECT_SOURCE_DIR}/packaging/man/rules-session.8
                      ${PROJECT_SOURCE_DIR}/packaging/man/rules-notifier.1)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(gzipped ${CMAKE_BINARY_DIR}/packaging/man/man${section}/${name}.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man/man${section}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${page} ${gzipped}
    DEPENDS ${page} VERBATIM)
  list(APPEND morvik_gzipped ${gzipped})
  install(FILES ${gzipped} DESTINATION share/man/man${section})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(morvik_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${morvik_changelog}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${CMAKE_BINARY_DIR}/packaging/changelog ${morvik_changelog}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_files ALL DEPENDS ${morvik_gzipped} ${morvik_changelog})
add_dependencies(package_files rulesctl_reference)
install(FILES ${morvik_changelog} ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION share/doc/${MORVIK_PACKAGE_NAME})

# The settings file: /etc for the prefix /usr (the package), else P/etc, decided
# at install time like the unit's folders.
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(morvik_etc /etc/morvik)
  else()
    set(morvik_etc \"\${CMAKE_INSTALL_PREFIX}/etc/morvik\")
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/etc/machine.ini\" DESTINATION \"\${morvik_etc}\")
")
install(FILES ${CMAKE_BINARY_DIR}/share/bash-completion/completions/rulesctl
  DESTINATION share/bash-completion/completions)

install(CODE "
  set(MORVIK_PROGRAM_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/morvik\")
  set(MORVIK_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/${MORVIK_PACKAGE_NAME}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/morvik-rules.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/morvik-rules.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/morvik-rules.service DESTINATION lib/systemd/system)

install(FILES README.md DESTINATION share/doc/${MORVIK_PACKAGE_NAME})
install(DIRECTORY docs/ DESTINATION share/doc/${MORVIK_PACKAGE_NAME} FILES_MATCHING PATTERN "*.md")
install(DIRECTORY examples DESTINATION share/doc/${MORVIK_PACKAGE_NAME})

# The Debian package: make package (cpack in build/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MORVIK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rules module of the MV desktop-management agent")
set(CPACK_PACKAGE_DESCRIPTION "The rules agent enforces file, network, removable-media, web-schedule
and registry rules on a workstation, with a stand-in for every machine
facility it needs. It runs as the systemd service morvik-rules; its machine
root is /var/lib/morvik, laid out by rulesctl init when the package is
installed and kept until the package is purged.")
set(CPACK_PACKAGE_CONTACT "Morvik rules agent maintainers <rules@morvik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
