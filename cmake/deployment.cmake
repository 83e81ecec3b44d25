# The Quivlets service this build talks to: every endpoint, id and secret of the deployment, in one
# place. Each is a cache entry, so a deployment gives them with `-D` or, keeping ids and secrets out of
# the command line and the history, as a file for `cmake -C` (`make build DEPLOYMENT=<file>`). An
# empty setting means "not set up": the feature it serves is refused with words that say so, and
# nothing leaves the machine for it.
set(QUIV_API_URL "" CACHE STRING "The account REST API endpoint (https://...); empty: no service, no sign-in")
set(QUIV_IDENTITY_URL "https://identitytoolkit.googleapis.com/v1" CACHE STRING
  "The identity service's REST base (https, ending in /v1)")
set(QUIV_FIREBASE_KEY "" CACHE STRING "The identity service's web API key")
set(QUIV_GOOGLE_CLIENT_ID "" CACHE STRING "The Google OAuth client id of the installed app")
set(QUIV_GOOGLE_CLIENT_SECRET "" CACHE STRING "The Google OAuth client secret of the installed app")
set(QUIV_COMPANION_URL "" CACHE STRING "The shared cloud Companion's websocket address (wss://...); empty: none")
set(QUIV_NODE_DOMAIN "" CACHE STRING "The accounts' node host domain (a suffix such as .nodes.example); empty: no phone link")
set(QUIV_SOCIAL_SOCKET_URL "" CACHE STRING "The social socket service's address (wss://...); empty: no messages")
set(QUIV_MODELS_URL "" CACHE STRING "Where a release publishes its speech model archives (https://...); empty: none")
# One origin for group calls: the daemon joins its rooms there and the face's policy lets the page
# connect to it, so the two can never disagree.
set(QUIV_LIVEKIT_ORIGIN "" CACHE STRING "The group calls' media server origin (wss://host[:port]); empty: none")
set(QUIV_HOMEPAGE "" CACHE STRING "The project's home page (https://...), for the package and the AppStream file")

function(quiv_deployment_fail name why)
  message(FATAL_ERROR "${name} ${why}, not \"${${name}}\" (README, 'Building for a Quivlets service')")
endfunction()

# The forms. A release build speaks only TLS to its service; a developer's build may name a loopback
# http service of its own.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(quiv_http_form "^https://[^ /]+(/[^ ]*)?$")
  set(quiv_ws_form "^wss://[^ /]+(/[^ ]*)?$")
  set(quiv_form_words "an https address")
  set(quiv_ws_words "a wss address")
else()
  set(quiv_http_form "^https?://[^ /]+(/[^ ]*)?$")
  set(quiv_ws_form "^wss?://[^ /]+(/[^ ]*)?$")
  set(quiv_form_words "an http(s) address")
  set(quiv_ws_words "a ws(s) address")
endif()
foreach(name QUIV_API_URL QUIV_MODELS_URL QUIV_HOMEPAGE)
  if(NOT "${${name}}" STREQUAL "" AND NOT "${${name}}" MATCHES "${quiv_http_form}")
    quiv_deployment_fail(${name} "must be ${quiv_form_words}")
  endif()
endforeach()
if(NOT "${QUIV_IDENTITY_URL}" STREQUAL "" AND NOT "${QUIV_IDENTITY_URL}" MATCHES "^https://[^ /]+(/[^ ]*)?/v1$")
  quiv_deployment_fail(QUIV_IDENTITY_URL "must be an https address whose path ends in /v1")
endif()
foreach(name QUIV_COMPANION_URL QUIV_SOCIAL_SOCKET_URL)
  if(NOT "${${name}}" STREQUAL "" AND NOT "${${name}}" MATCHES "${quiv_ws_form}")
    quiv_deployment_fail(${name} "must be ${quiv_ws_words}")
  endif()
endforeach()
if(NOT "${QUIV_LIVEKIT_ORIGIN}" STREQUAL "" AND NOT "${QUIV_LIVEKIT_ORIGIN}" MATCHES "^wss://[A-Za-z0-9.-]+(:[0-9]+)?$")
  quiv_deployment_fail(QUIV_LIVEKIT_ORIGIN "must be a wss:// origin (wss://host[:port], no path)")
endif()
if(NOT "${QUIV_NODE_DOMAIN}" STREQUAL "" AND NOT "${QUIV_NODE_DOMAIN}" MATCHES "^\\.?[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  quiv_deployment_fail(QUIV_NODE_DOMAIN "must be a domain such as .nodes.example")
endif()
foreach(name QUIV_FIREBASE_KEY QUIV_GOOGLE_CLIENT_ID QUIV_GOOGLE_CLIENT_SECRET)
  if("${${name}}" MATCHES "[ \t\r\n\"\\\\]")
    quiv_deployment_fail(${name} "must hold no blank, quote or backslash")
  endif()
endforeach()

# What this build signs in to, said at every configure on standard error, where `make` shows it.
if("${QUIV_API_URL}" STREQUAL "")
  message(NOTICE "This build has no Quivlets service set up: it runs, but cannot sign in. Set QUIV_API_URL "
    "and the sign-in settings (README, 'Building for a Quivlets service').")
else()
  if(NOT "${QUIV_GOOGLE_CLIENT_ID}" STREQUAL "" AND NOT "${QUIV_GOOGLE_CLIENT_SECRET}" STREQUAL "" AND
     NOT "${QUIV_FIREBASE_KEY}" STREQUAL "" AND NOT "${QUIV_IDENTITY_URL}" STREQUAL "")
    set(quiv_google_words "set up")
  else()
    set(quiv_google_words "not set up")
  endif()
  if("${QUIV_SOCIAL_SOCKET_URL}" STREQUAL "")
    set(quiv_messages_words "not set up")
  else()
    set(quiv_messages_words "${QUIV_SOCIAL_SOCKET_URL}")
  endif()
  message(NOTICE "Quivlets service: ${QUIV_API_URL}; Google sign-in: ${quiv_google_words}; messages: ${quiv_messages_words}")
endif()
