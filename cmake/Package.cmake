# make package: one Debian package, "tavrelle", of what cmake --install puts
# in place. The media libraries are loaded at run time, not linked, so they
# are named here; the rest (Qt, the C++ runtime) dpkg-shlibdeps finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrelle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tavrelle developers <developers@tavrelle.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch converter for video and audio files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "batch converter for video and audio files\n"
    " Tavrelle converts a list of video and audio files to one output profile\n"
    " (devices, MP4 with H.264 or HEVC, WebM, Matroska with AV1, AAC, FLAC,\n"
    " Opus, MP3), in a window that shows each file's progress and on the\n"
    " command line (tavrelle-cli). Outputs never replace a file.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libavcodec59, libavformat59, libavfilter8, libswscale6, libswresample4, libavutil57, qt6-qpa-plugins")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
