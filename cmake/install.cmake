# What `cmake --install` puts where, by the FHS under CMAKE_INSTALL_PREFIX
# (/usr/local unless told otherwise), and the Debian package made of it.
include(GNUInstallDirs)

install(TARGETS vidloom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

# The manual page, compressed as man and Debian expect it.
set(vidloom_man ${CMAKE_BINARY_DIR}/vidloom.1.gz)
add_custom_command(OUTPUT ${vidloom_man}
  COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/doc/vidloom.1 > ${vidloom_man}
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/vidloom.1 VERBATIM)
add_custom_target(vidloom_man ALL DEPENDS ${vidloom_man})
install(FILES ${vidloom_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
# Each package says under which licences its files are, where Debian looks.
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vidloom COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vidloom-dev COMPONENT dev)

# Codec modules: <prefix>/lib/vidloom/codecs, literally lib (the program
# finds them from its own place as <bin>/../lib/vidloom/codecs).
get_property(vidloom_codec_modules GLOBAL PROPERTY VIDLOOM_CODEC_MODULES)
if(vidloom_codec_modules)
  install(TARGETS ${vidloom_codec_modules} LIBRARY DESTINATION ${VIDLOOM_CODEC_INSTALL_DIR} COMPONENT program)
endif()

# The public header that third-party codec modules are built against, in a
# package of its own (vidloom-dev): building a module needs nothing else.
install(FILES ${CMAKE_SOURCE_DIR}/include/vidloom/codec_module.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vidloom
  COMPONENT dev)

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
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "libasound2-plugins")
# Two packages: the program, and the codec module header.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME vidloom)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME vidloom-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "vidloom")
# (Debian's summary line is the project's for both packages.)
set(CPACK_DEBIAN_DEV_DESCRIPTION "This package holds the C header (MIT licence) against which codec modules \
that vidloom loads at run time are built; a module needs nothing else of vidloom.")
include(CPack)
