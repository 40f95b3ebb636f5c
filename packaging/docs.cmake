# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged tree, before packing:
# puts the copyright file and the changelog where Debian keeps a package's
# documents, /usr/share/doc/<package>/, beside the /opt tree. The changelog
# is compressed as dpkg expects (gzip -9n: no name, no time stamp, so the
# package comes out the same from the same sources).
#
# Reads CPACK_PACKAGE_NAME, CPACK_PACKAGE_VERSION and
# CPACK_TEMPORARY_INSTALL_DIRECTORY (the staged tree).

set(_doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/${CPACK_PACKAGE_NAME}")

# The package's version is the project's: the newest changelog entry must
# name it, or the package would describe another release.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/changelog" _top LIMIT_COUNT 1)
if(NOT _top MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\) "
   OR NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging/changelog: the newest entry (\"${_top}\") is not version "
                      "${CPACK_PACKAGE_VERSION} of ${CPACK_PACKAGE_NAME}; add an entry for it")
endif()

set(_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
foreach(part usr share doc ${CPACK_PACKAGE_NAME})
  string(APPEND _dir "/${part}")
  file(MAKE_DIRECTORY "${_dir}")
  file(CHMOD "${_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                   WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY "${CMAKE_CURRENT_LIST_DIR}/copyright" DESTINATION "${_doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9n -c "${CMAKE_CURRENT_LIST_DIR}/changelog"
                OUTPUT_FILE "${_doc}/changelog.gz" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed: ${_rc}")
endif()
file(CHMOD "${_doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
