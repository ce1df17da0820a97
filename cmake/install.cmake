# What `cmake --install` puts where, by the FHS under CMAKE_INSTALL_PREFIX
# (/usr/local unless told otherwise), and the Debian package made of it.
include(GNUInstallDirs)

install(TARGETS vidloom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page, compressed as man and Debian expect it.
set(vidloom_man ${CMAKE_BINARY_DIR}/vidloom.1.gz)
add_custom_command(OUTPUT ${vidloom_man}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/vidloom.1 > ${vidloom_man}
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/vidloom.1 VERBATIM)
add_custom_target(vidloom_man ALL DEPENDS ${vidloom_man})
install(FILES ${vidloom_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Codec modules: <prefix>/lib/vidloom/codecs, literally lib (the program
# finds them from its own place as <bin>/../lib/vidloom/codecs).
get_property(vidloom_codec_modules GLOBAL PROPERTY VIDLOOM_CODEC_MODULES)
if(vidloom_codec_modules)
  install(TARGETS ${vidloom_codec_modules} LIBRARY DESTINATION ${VIDLOOM_CODEC_INSTALL_DIR})
endif()

# The public header that third-party codec modules are built against.
install(FILES ${CMAKE_SOURCE_DIR}/include/vidloom/codec_module.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vidloom)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vidloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records a window and line-in sound into AVI and WAVE files")
set(CPACK_PACKAGE_DESCRIPTION "vidloom records what another application shows in one of its windows, \
found by the window's exact title, together with the sound arriving on line-in: pictures into an AVI \
movie through an installable codec (Motion JPEG by default), sound into a companion WAVE file.")
set(CPACK_PACKAGE_CONTACT "vidloom maintainers <maintainers@vidloom.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# Dependencies: the packages of the shared libraries the program and its
# modules link, with their versions, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Line-in from a PulseAudio or PipeWire server goes through ALSA's plug-ins.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libasound2-plugins")
include(CPack)
