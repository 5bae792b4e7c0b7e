# The Debian package: `scripts/build release --target package` writes
# build/release/tarnello_<version>_amd64.deb. The release build is configured
# with the prefix /usr, so the installed programs find their data below
# /usr/share/tarnello.

file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION tarnello_version LIMIT_COUNT 1)
string(STRIP "${tarnello_version}" tarnello_version)

# The TV app package shipped with the setup program, when one is given.
set(TARNELLO_APK "" CACHE FILEPATH "the TV app package (apk) to ship in <data root>/apk/tarnello.apk")
if(TARNELLO_APK)
  install(FILES ${TARNELLO_APK} DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnello/apk RENAME tarnello.apk)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/pc/einrichtung/browser/web)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/pc/einrichtung/browser/web DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnello/setup)
endif()

# Every graphical session starts the desktop client; the setup program gets
# a menu entry once it is built.
install(FILES ${PROJECT_SOURCE_DIR}/paket/tarnello-desktop.desktop DESTINATION /etc/xdg/autostart)
if(TARGET tarnello-einrichtung)
  install(FILES ${PROJECT_SOURCE_DIR}/paket/tarnello-einrichtung.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/paket/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Man pages from the programs' own --help and the changelog (help2man runs the freshly built
# program, so only a build without sanitizers makes them).
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP AND TARNELLO_SANITIZER STREQUAL "none")
  set(seiten "")
  foreach(paar "tarnello_desktop|zeigt das Kamerabild bei Bewegung in einer Bildschirmecke"
               "tarnello-einrichten|richtet diesen PC und TV-Sticks fuer Tarnello ein"
               "tarnello-einrichtung|Einrichtung von Tarnello im Browser")
    string(REPLACE "|" ";" paar "${paar}")
    list(GET paar 0 programm)
    list(GET paar 1 beschreibung)
    if(NOT TARGET ${programm})
      continue()
    endif()
    set(seite ${CMAKE_BINARY_DIR}/man/${programm}.1.gz)
    add_custom_command(OUTPUT ${seite}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      # the help names the log file under the home folder: "~" rather than the builder's own
      COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_STATE_HOME "HOME=~"
              ${HELP2MAN} --no-info --no-discard-stderr --version-string=${tarnello_version}
              --name=${beschreibung} --output=${CMAKE_BINARY_DIR}/man/${programm}.1 $<TARGET_FILE:${programm}>
      COMMAND ${GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${programm}.1
      DEPENDS ${programm}
      COMMENT "Man-Seite ${programm}.1"
      VERBATIM)
    list(APPEND seiten ${seite})
  endforeach()
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/paket/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/paket/changelog)
  add_custom_target(paket_dateien ALL DEPENDS ${seiten} ${changelog})
  install(FILES ${seiten} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnello)
set(CPACK_PACKAGE_VERSION ${tarnello_version})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kamerabild bei Bewegung in einer Ecke jedes Bildschirms")
set(CPACK_PACKAGE_DESCRIPTION "\
Meldet eine Netzwerkkamera (Tuerklingel oder Hofkamera) Bewegung, eine
Person, ein Fahrzeug oder ein Klingeln, zeigt jeder Bildschirm des Haushalts
ihr Live-Bild in einem kleinen Fenster in einer Ecke. Die Geraete bilden eine
verschluesselte Gruppe; nur eines fragt die Kamera ab.")
set(CPACK_PACKAGE_CONTACT "Tarnello-Entwickler <entwickler@tarnello.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, gnome-keyring | keepassxc, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/paket/conffiles)
set(CPACK_STRIP_FILES ON)
include(CPack)
