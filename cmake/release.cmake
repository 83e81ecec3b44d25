# The checks on what a build puts in front of people and of the update glue: the programs' version,
# the release notes beside it and the install prefix. The top CMakeLists.txt includes this file at
# configure; `cmake -DCHECK=<what> -DVALUE=<v> -P cmake/release.cmake` runs one check alone (the
# install test's table does, without a configure of the whole tree).

# x.y.z, digits only, at most 32 bytes: the form the app's version file reader accepts, so a build
# never installs a version its own update glue would read as none.
function(quiv_check_version value)
  string(LENGTH "${value}" len)
  if(len GREATER 32 OR NOT value MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "QUIV_VERSION must be x.y.z (digits, at most 32 bytes), got \"${value}\"")
  endif()
endfunction()

# The notes shown after an update: plain UTF-8 with LF line ends, at most 1,200 characters.
function(quiv_check_notes path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "the release notes ${path} are missing")
  endif()
  file(READ "${path}" raw HEX)
  if(raw MATCHES "^(..)*0d")
    message(FATAL_ERROR "the release notes ${path} must end their lines with LF only")
  endif()
  if(raw MATCHES "^(..)*00")
    message(FATAL_ERROR "the release notes ${path} hold a NUL byte")
  endif()
  file(READ "${path}" text)
  string(LENGTH "${text}" chars)
  # CMake counts bytes; the characters are the bytes that do not continue a UTF-8 sequence.
  string(REGEX MATCHALL "[89ab][0-9a-f]" continuation "${raw}")
  set(cont_count 0)
  foreach(pair IN LISTS continuation)
    math(EXPR cont_count "${cont_count} + 1")
  endforeach()
  math(EXPR chars "${chars} - ${cont_count}")
  if(chars GREATER 1200)
    message(FATAL_ERROR "the release notes ${path} hold ${chars} characters; at most 1200 are shown")
  endif()
endfunction()

# systemd looks for user units under /usr/lib/systemd/user and /usr/local/lib/systemd/user only, and
# the peer wall trusts the app at the prefix compiled in: any other prefix would install a daemon that
# no user manager starts.
function(quiv_check_prefix prefix)
  if(NOT prefix STREQUAL "/usr" AND NOT prefix STREQUAL "/usr/local")
    message(FATAL_ERROR "CMAKE_INSTALL_PREFIX must be /usr or /usr/local (systemd finds user units only "
                        "there), got \"${prefix}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CHECK)
  if(CHECK STREQUAL "version")
    quiv_check_version("${VALUE}")
  elseif(CHECK STREQUAL "notes")
    quiv_check_notes("${VALUE}")
  elseif(CHECK STREQUAL "prefix")
    quiv_check_prefix("${VALUE}")
  else()
    message(FATAL_ERROR "unknown check \"${CHECK}\"")
  endif()
endif()
