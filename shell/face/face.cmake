# The face: a TypeScript app built with Vite into dist/, which the app embeds. Everything happens in
# the build folder (<build>/shell/face): the package files are copied there and installed from the
# lock, the sources are mirrored beside them, and tsc and Vite run on that copy with the Node.js this
# configure found. The source folder is never written to. After `npm ci` nothing reaches the network.
set(quiv_face_src ${CMAKE_SOURCE_DIR}/shell/face)
set(quiv_face_bin ${CMAKE_BINARY_DIR}/shell/face)

find_program(QUIV_NODE node)
find_program(QUIV_NPM npm)
if(NOT QUIV_NODE OR NOT QUIV_NPM)
  message(FATAL_ERROR "The face needs Node.js 18.19 or newer and npm (node: ${QUIV_NODE}, npm: ${QUIV_NPM}); "
    "run scripts/install-deps, or configure with -DQUIV_SHELL_FACE=OFF for the placeholder page")
endif()
execute_process(COMMAND ${QUIV_NODE} --version OUTPUT_VARIABLE quiv_node_version
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE quiv_node_rc)
string(REGEX REPLACE "^v" "" quiv_node_version "${quiv_node_version}")
if(NOT quiv_node_rc EQUAL 0 OR NOT quiv_node_version MATCHES "^[0-9]+\\.[0-9]+" OR
   quiv_node_version VERSION_LESS 18.19)
  message(FATAL_ERROR "The face needs Node.js 18.19 or newer; ${QUIV_NODE} is \"${quiv_node_version}\". "
    "Run scripts/install-deps, or configure with -DQUIV_SHELL_FACE=OFF for the placeholder page")
endif()

# The group-call media service is the one other origin the face may connect to: the same setting the
# daemon joins group calls at (cmake/deployment.cmake), checked there.
if(QUIV_LIVEKIT_ORIGIN STREQUAL "")
  set(QUIV_FACE_CONNECT "")
else()
  set(QUIV_FACE_CONNECT " ${QUIV_LIVEKIT_ORIGIN}")
endif()

# The packages, from the lock: again only when the package files change (or node_modules/, which
# holds the stamp, is gone). No package runs code at install (the bundlers' native parts come as
# prebuilt packages named in the lock).
set(quiv_face_ci ${quiv_face_bin}/node_modules/.quiv-ci.stamp)
add_custom_command(OUTPUT ${quiv_face_ci}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${quiv_face_bin}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${quiv_face_src}/package.json ${quiv_face_src}/package-lock.json
    ${quiv_face_bin}
  COMMAND ${CMAKE_COMMAND} -E env npm_config_update_notifier=false
    ${QUIV_NPM} ci --no-audit --no-fund --ignore-scripts
  COMMAND ${CMAKE_COMMAND} -E touch ${quiv_face_ci}
  DEPENDS ${quiv_face_src}/package.json ${quiv_face_src}/package-lock.json
  WORKING_DIRECTORY ${quiv_face_bin}
  COMMENT "Installing the face's packages from its lock"
  VERBATIM)

# The sources the build reads. The list is kept in a file that changes only when a file comes or
# goes, so that a removal, too, brings the mirror and the build round again.
file(GLOB_RECURSE quiv_face_inputs CONFIGURE_DEPENDS ${quiv_face_src}/src/* ${quiv_face_src}/test/* ${quiv_face_src}/tools/*)
list(SORT quiv_face_inputs)
list(APPEND quiv_face_inputs ${quiv_face_src}/index.html ${quiv_face_src}/tsconfig.json
  ${quiv_face_src}/vite.config.ts)
string(REPLACE ";" "\n" quiv_face_listed "${quiv_face_inputs}")
file(WRITE ${quiv_face_bin}/inputs.txt.tmp "${quiv_face_listed}\n")
file(COPY_FILE ${quiv_face_bin}/inputs.txt.tmp ${quiv_face_bin}/inputs.txt ONLY_IF_DIFFERENT)
set(quiv_face_mirrored ${quiv_face_bin}/mirror.stamp)
add_custom_command(OUTPUT ${quiv_face_mirrored}
  COMMAND ${CMAKE_COMMAND} -DSRC=${quiv_face_src} -DDST=${quiv_face_bin} -P ${quiv_face_src}/mirror.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${quiv_face_mirrored}
  DEPENDS ${quiv_face_inputs} ${quiv_face_bin}/inputs.txt ${quiv_face_src}/mirror.cmake
  COMMENT "Mirroring the face's sources into the build"
  VERBATIM)

# The type check, then the bundle. The packages' own entry scripts run under the Node.js found above.
set(quiv_face_built ${quiv_face_bin}/build.stamp)
add_custom_command(OUTPUT ${quiv_face_built}
  BYPRODUCTS ${QUIV_FACE_BUILT}/index.html
  COMMAND ${QUIV_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  # The ring sound is drawn here, into the folder Vite copies as it is.
  COMMAND ${QUIV_NODE} tools/ringtone.mjs public/ring.wav
  COMMAND ${CMAKE_COMMAND} -E env "VITE_FACE_CONNECT=${QUIV_FACE_CONNECT}"
    ${QUIV_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${quiv_face_built}
  DEPENDS ${quiv_face_ci} ${quiv_face_mirrored}
  WORKING_DIRECTORY ${quiv_face_bin}
  COMMENT "Building the face (tsc, vite)"
  VERBATIM)
add_custom_target(quiv_face DEPENDS ${quiv_face_built})

if(QUIV_TESTS)
  # The face's own tests (Vitest on jsdom) and its first-load budget, on the built copy.
  add_test(NAME face_unit COMMAND ${QUIV_NODE} node_modules/vitest/vitest.mjs run WORKING_DIRECTORY ${quiv_face_bin})
  set_tests_properties(face_unit PROPERTIES TIMEOUT 300)
  # Each room's own tests also as a test of its own, so a failing room is named by the run.
  file(GLOB quiv_face_room_tests RELATIVE ${quiv_face_src}/src/rooms CONFIGURE_DEPENDS
    ${quiv_face_src}/src/rooms/*.test.tsx)
  foreach(t IN LISTS quiv_face_room_tests)
    string(REGEX REPLACE "\\.test\\.tsx$" "" room ${t})
    add_test(NAME face_room_${room} COMMAND ${QUIV_NODE} node_modules/vitest/vitest.mjs run src/rooms/${t}
      WORKING_DIRECTORY ${quiv_face_bin})
    set_tests_properties(face_room_${room} PROPERTIES TIMEOUT 120)
  endforeach()
  add_test(NAME face_budget COMMAND ${QUIV_NODE} tools/budget.mjs dist WORKING_DIRECTORY ${quiv_face_bin})
  set_tests_properties(face_budget PROPERTIES TIMEOUT 60)
endif()
