# What `cmake --install` puts where, and the Debian package `cpack -G DEB`
# makes of it. Two components:
#   program  the program, in the folder Debian's web servers run CGI
#            programs from, its systemd units and its copyright file; the
#            Debian package holds this alone
#   gateway  the gateway library (main included), gateway.h and the CMake
#            package, for pages built by other projects:
#              find_package(envpage_gateway)
#              target_link_libraries(mypage PRIVATE envpage_gateway::gateway)
include(CMakePackageConfigHelpers)

# Under /usr on Debian CMAKE_INSTALL_LIBDIR is lib/<multiarch>, but the
# servers run CGI programs from /usr/lib/cgi-bin: the folder is taken from
# the plain lib, whatever the library folder is.
set(ENVPAGE_INSTALL_CGIDIR "lib/cgi-bin" CACHE STRING
    "Where the program is installed, relative to the prefix")

install(TARGETS envpage RUNTIME DESTINATION "${ENVPAGE_INSTALL_CGIDIR}" COMPONENT program)

# The systemd units that run the program as a FastCGI responder on a socket
# systemd listens on, as deploy/ holds them: they name the program at
# /usr/lib/cgi-bin/envpage. /usr/lib/systemd/system under /usr is where
# Debian's packages put their units; the package enables neither (no
# maintainer script), so nothing runs until the administrator enables the
# socket.
set(ENVPAGE_INSTALL_SYSTEMDDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the prefix")
install(FILES "${PROJECT_SOURCE_DIR}/deploy/envpage-fastcgi.socket" "${PROJECT_SOURCE_DIR}/deploy/envpage-fastcgi.service"
        DESTINATION "${ENVPAGE_INSTALL_SYSTEMDDIR}" COMPONENT program)

# The copyright file, in Debian's machine-readable format: the MIT licence
# of LICENSE as its License: Expat paragraph, the text from its grant on,
# each line indented by one blank and each empty line written " .".
set(ENVPAGE_COPYRIGHT "2026 the envpage developers" CACHE STRING
    "Years and holder named in the installed copyright file")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" envpage_licence)
string(FIND "${envpage_licence}" "Permission is hereby granted" envpage_grant)
if(envpage_grant LESS 0)
  message(FATAL_ERROR "LICENSE holds no MIT grant for the copyright file")
endif()
string(SUBSTRING "${envpage_licence}" ${envpage_grant} -1 envpage_licence)
string(STRIP "${envpage_licence}" envpage_licence)
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" envpage_licence "${envpage_licence}")
string(REPLACE "\n" "\n " envpage_licence " ${envpage_licence}")
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/copyright" CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: envpage

Files: *
Copyright: ${ENVPAGE_COPYRIGHT}
License: Expat
${envpage_licence}
" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)

# The administrator builds the package for their own servers, so the
# maintainer defaults to the address the error page names.
set(ENVPAGE_PACKAGE_MAINTAINER "envpage maintainers <${ADMIN_ADDRESS}>" CACHE STRING
    "Maintainer of the Debian package and of its changelog entry")

# A Debian package's changelog, one entry for the version built, compressed
# as Debian's tools do (-9, no name or time inside). The date is the
# configure time, or SOURCE_DATE_EPOCH for a reproducible build.
find_program(ENVPAGE_GZIP gzip)
if(ENVPAGE_GZIP)
  string(TIMESTAMP envpage_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/changelog" CONTENT
"envpage (${PROJECT_VERSION}) unstable; urgency=medium

  * envpage ${PROJECT_VERSION}, built from its sources.

 -- ${ENVPAGE_PACKAGE_MAINTAINER}  ${envpage_changelog_date}
" @ONLY)
  execute_process(COMMAND "${ENVPAGE_GZIP}" -9 -n -c "${PROJECT_BINARY_DIR}/changelog"
                  OUTPUT_FILE "${PROJECT_BINARY_DIR}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)
endif()

# --- The gateway for other pages ---

# Other projects include "gateway.h" from a folder of its own, as the pages
# here do; gateway.h is the only header they get and needs no other.
set(envpage_gateway_includedir "${CMAKE_INSTALL_INCLUDEDIR}/envpage_gateway")
set_target_properties(gateway PROPERTIES
  OUTPUT_NAME envpage_gateway
  INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/gateway>;$<INSTALL_INTERFACE:${envpage_gateway_includedir}>"
  INTERFACE_COMPILE_FEATURES cxx_std_17)  # gateway.h uses std::string_view

install(TARGETS gateway EXPORT envpage_gateway
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT gateway)
install(FILES "${PROJECT_SOURCE_DIR}/gateway/gateway.h"
  DESTINATION "${envpage_gateway_includedir}" COMPONENT gateway)

set(envpage_gateway_cmakedir "${CMAKE_INSTALL_LIBDIR}/cmake/envpage_gateway")
install(EXPORT envpage_gateway NAMESPACE envpage_gateway:: FILE envpage_gatewayTargets.cmake
  DESTINATION "${envpage_gateway_cmakedir}" COMPONENT gateway)
file(WRITE "${PROJECT_BINARY_DIR}/envpage_gatewayConfig.cmake"
  "# envpage_gateway::gateway: the CGI gateway with main(); link one page module with it.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/envpage_gatewayTargets.cmake\")\n")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/envpage_gatewayConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/envpage_gatewayConfig.cmake"
              "${PROJECT_BINARY_DIR}/envpage_gatewayConfigVersion.cmake"
  DESTINATION "${envpage_gateway_cmakedir}" COMPONENT gateway)

# --- The Debian package of the program ---

set(CPACK_PACKAGE_NAME envpage)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")  # the one version: project() above
set(CPACK_PACKAGE_CONTACT "${ENVPAGE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program listing the environment a web server passes")
set(CPACK_PACKAGE_DESCRIPTION
"envpage answers every request with an HTML page that lists each environment
variable the web server passed, headed by the server software; any failure
becomes an Internal Error page. It is installed in /usr/lib/cgi-bin, where
Debian's Apache and lighttpd run CGI programs. The page shows the whole
environment: keep it behind authentication or on loopback.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the program's component, in one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};envpage;program;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # envpage_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The program is linked statically: it needs nothing at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
