# The Windows installer: `scripts/build windows --target package` writes
# build/windows/Tarnello-<version>-win64.exe with CPack's NSIS generator and
# Debian's makensis. Everything lands in one program folder the user picks:
# the programs at its top, VERSION and profiles\ beside them (the data root
# of an installed Windows program is its own folder), the setup pages in
# setup\web\, the TV app in apk\ and ffmpeg in ffmpeg\.

file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION tarnello_version LIMIT_COUNT 1)
string(STRIP "${tarnello_version}" tarnello_version)

install(FILES ${PROJECT_SOURCE_DIR}/VERSION DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/profiles DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/pc/einrichtung/browser/web DESTINATION setup)
install(FILES ${PROJECT_SOURCE_DIR}/paket/copyright DESTINATION . RENAME copyright.txt)

set(TARNELLO_APK "" CACHE FILEPATH "the TV app package (apk) to ship as apk\\tarnello.apk")
if(TARNELLO_APK)
  install(FILES ${TARNELLO_APK} DESTINATION apk RENAME tarnello.apk)
endif()
# ffmpeg is not built here: the installer carries the ffmpeg.exe given at
# build time, or none (the setup program then says where to get one).
set(TARNELLO_FFMPEG_EXE "" CACHE FILEPATH "the ffmpeg.exe the installer puts into ffmpeg\\")
if(TARNELLO_FFMPEG_EXE)
  install(PROGRAMS ${TARNELLO_FFMPEG_EXE} DESTINATION ffmpeg RENAME ffmpeg.exe)
endif()

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Tarnello)
set(CPACK_PACKAGE_VENDOR Tarnello)
set(CPACK_PACKAGE_VERSION ${tarnello_version})
set(CPACK_PACKAGE_FILE_NAME Tarnello-${tarnello_version}-win64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kamerabild bei Bewegung in einer Ecke jedes Bildschirms")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Tarnello)
# One key for the installed-programs entry and the uninstaller's lookup; a
# new version installs over the old one after uninstalling it.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Tarnello)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DISPLAY_NAME "Tarnello ${tarnello_version}")
set(CPACK_NSIS_PACKAGE_NAME Tarnello)
set(CPACK_NSIS_UNINSTALL_NAME Deinstallieren)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# A 64-bit installer (Debian's nsis has the amd64 stubs): it sees the 64-bit
# program folder and registry, where the 64-bit programs look, and runs
# where no 32-bit Windows layer is present. NSIS wants the target before
# anything is written to the installer; CPack's template offers no earlier
# line than the compressor's.
set(CPACK_NSIS_COMPRESSOR "lzma\n  Unicode true\n  Target amd64-unicode")
if(TARGET tarnello-einrichtung)
  set(CPACK_NSIS_INSTALLED_ICON_NAME tarnello-einrichtung.exe)
  # The start-menu entry the household looks for.
  set(CPACK_NSIS_MENU_LINKS tarnello-einrichtung.exe "Tarnello einrichten")
endif()
# The desktop client starts at every user's log-in, as the autostart entry
# does on Linux; the uninstaller takes the entry away again.
set(tarnello_run_schluessel "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS
    "WriteRegStr HKLM \\\"${tarnello_run_schluessel}\\\" \\\"Tarnello\\\" '\\\"$INSTDIR\\\\tarnello_desktop.exe\\\"'")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegValue HKLM \\\"${tarnello_run_schluessel}\\\" \\\"Tarnello\\\"")
include(CPack)
