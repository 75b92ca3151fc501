# What `cmake --install` puts where, and the Debian packages `cpack -G DEB`
# makes of it, one per component:
#   program  the program, in the folder Debian's web servers run CGI
#            programs from, its systemd units, its manual page, its
#            copyright file and changelog: the package envpage
#   gateway  the gateway library (main included), gateway.h and the CMake
#            package, for pages built by other projects, with a copyright
#            file and changelog of its own: the package libenvpage-gateway-dev
#              find_package(envpage_gateway)
#              target_link_libraries(mypage PRIVATE envpage_gateway::gateway)
include(CMakePackageConfigHelpers)

# Under /usr on Debian CMAKE_INSTALL_LIBDIR is lib/<multiarch>, but the
# servers run CGI programs from /usr/lib/cgi-bin: the folder is taken from
# the plain lib, whatever the library folder is.
set(ENVPAGE_INSTALL_CGIDIR "lib/cgi-bin" CACHE STRING
    "Where the program is installed, relative to the prefix")

install(TARGETS envpage RUNTIME DESTINATION "${ENVPAGE_INSTALL_CGIDIR}" COMPONENT program)

# A person finds it by its name too, `envpage --help` and `man envpage`:
# bin/envpage is a relative link to the program.
if(NOT WIN32)
  file(RELATIVE_PATH envpage_link_target "/${CMAKE_INSTALL_BINDIR}" "/${ENVPAGE_INSTALL_CGIDIR}/envpage")
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/bin-link")
  file(CREATE_LINK "${envpage_link_target}" "${PROJECT_BINARY_DIR}/bin-link/envpage" SYMBOLIC)
  install(FILES "${PROJECT_BINARY_DIR}/bin-link/envpage" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
endif()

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
# Each Debian package has its own folder under share/doc, with both files.
set(envpage_gateway_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/libenvpage-gateway-dev")
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)
install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION "${envpage_gateway_docdir}" COMPONENT gateway)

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
  install(FILES "${PROJECT_BINARY_DIR}/changelog.gz" DESTINATION "${envpage_gateway_docdir}" COMPONENT gateway)
endif()

# The manual page envpage(1), written by hand in docs/, with the version
# and the date (the configure time, or SOURCE_DATE_EPOCH) filled in;
# compressed as Debian's tools do where gzip is there.
string(TIMESTAMP envpage_manual_date "%Y-%m-%d" UTC)
set(ENVPAGE_MANUAL_DATE "${envpage_manual_date}")
configure_file("${PROJECT_SOURCE_DIR}/docs/envpage.1.in" "${PROJECT_BINARY_DIR}/envpage.1" @ONLY)
if(ENVPAGE_GZIP)
  execute_process(COMMAND "${ENVPAGE_GZIP}" -9 -n -c "${PROJECT_BINARY_DIR}/envpage.1"
                  OUTPUT_FILE "${PROJECT_BINARY_DIR}/envpage.1.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${PROJECT_BINARY_DIR}/envpage.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT program)
else()
  install(FILES "${PROJECT_BINARY_DIR}/envpage.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT program)
endif()

# --- The gateway for other pages ---

# Other projects include "gateway.h" from a folder of its own, as the pages
# here do; gateway.h is the only header they get and needs no other.
set(envpage_gateway_includedir "${CMAKE_INSTALL_INCLUDEDIR}/envpage_gateway")
set_target_properties(gateway PROPERTIES
  OUTPUT_NAME envpage_gateway
  INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/gateway/api>;$<INSTALL_INTERFACE:${envpage_gateway_includedir}>"
  INTERFACE_COMPILE_FEATURES cxx_std_17)  # gateway.h uses std::string_view

install(TARGETS gateway EXPORT envpage_gateway
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT gateway)
install(FILES "${PROJECT_SOURCE_DIR}/gateway/api/gateway.h"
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

# --- The Debian packages: the program, and the gateway for other pages ---

set(CPACK_PACKAGE_NAME envpage)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")  # the one version: project() above
set(CPACK_PACKAGE_CONTACT "${ENVPAGE_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# One package per component, both from the source package envpage, whose
# changelog each carries.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};envpage;ALL;/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program gateway)
set(CPACK_DEBIAN_PACKAGE_SOURCE envpage)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line of each description is its summary.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME envpage)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION
"CGI program listing the environment a web server passes
envpage answers every request with an HTML page that lists each environment
variable the web server passed, headed by the server software; any failure
becomes an Internal Error page. It is installed in /usr/lib/cgi-bin, where
Debian's Apache and lighttpd run CGI programs, and is a FastCGI responder
too (man envpage). The page shows the whole environment: keep it behind
authentication or on loopback.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME libenvpage-gateway-dev)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
"CGI and FastCGI gateway of envpage, for pages of other projects
The static library libenvpage_gateway.a, with main() in it, its one header
envpage_gateway/gateway.h and a CMake package: a page defines RenderPage()
and runs as a CGI program and as a FastCGI responder, with envpage's error
page and error log, its failures logged under the page's own name. A
project links it with find_package(envpage_gateway) and the target
envpage_gateway::gateway.")
# The program is linked statically, and the library is linked into the
# page: neither needs anything at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
