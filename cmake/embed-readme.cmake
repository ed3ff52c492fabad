# Writes README.md as a C++ string constant (kReadme) into OUT, so that
# "kavrin help" prints the README's key tables rather than a copy of them.
#   cmake -DIN=README.md -DOUT=kavrin-readme.h -P embed-readme.cmake
file(READ "${IN}" text)
if(text MATCHES "\\)kavrinreadme\"")
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from README.md by cmake/embed-readme.cmake; do not edit.\n"
  "#pragma once\n"
  "constexpr char kReadme[] = R\"kavrinreadme(${text})kavrinreadme\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
