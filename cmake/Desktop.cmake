# The programs of a workstation around the agent (docs/workstation.md), below
# the prefix P:
#
#   P/lib/morvik/rules-session, P/lib/morvik/rules-notifier (links in P/bin)
#   P/lib/systemd/system/morvik-rules-session.service   the session connector (root)
#   P/lib/systemd/user/morvik-rules-notifier.service    the notifier, per user
#   P/share/morvik/autostart/morvik-rules-notifier.desktop
#                      the desktop autostart entry of the notifier, for a
#                      desktop that starts no user units: linked into
#                      /etc/xdg/autostart by the administrator
#
# As with the agent's unit, the files name the prefix they are installed
# under, written at install time.
install(TARGETS rules-session rules-notifier RUNTIME DESTINATION lib/morvik)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  foreach(program rules-session rules-notifier)
    file(CREATE_LINK ../lib/morvik/\${program} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\" SYMBOLIC)
  endforeach()
  set(MORVIK_PROGRAM_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/morvik\")
  set(MORVIK_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/${MORVIK_PACKAGE_NAME}\")
  foreach(unit morvik-rules-session.service morvik-rules-notifier.service morvik-rules-notifier.desktop)
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${unit}.in\" \"${CMAKE_BINARY_DIR}/packaging/\${unit}\" @ONLY)
  endforeach()
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/morvik-rules-session.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_BINARY_DIR}/packaging/morvik-rules-notifier.service DESTINATION lib/systemd/user)
install(FILES ${CMAKE_BINARY_DIR}/packaging/morvik-rules-notifier.desktop DESTINATION share/morvik/autostart)
