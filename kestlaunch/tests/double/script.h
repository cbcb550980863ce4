// Reads the outcomes a test chose for the scripted double, from the
// environment variable KEST_DOUBLE ("key=value key=value ...").
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline std::string double_setting(const char *key, const char *fallback) {
  const char *script = getenv("KEST_DOUBLE");
  std::string want = std::string(key) + "=";
  for (const char *p = script; p != nullptr && *p != '\0';) {
    while (*p == ' ')
      ++p;
    const char *end = strchr(p, ' ');
    if (end == nullptr) end = p + strlen(p);
    if (strncmp(p, want.c_str(), want.size()) == 0)
      return std::string(p + want.size(), static_cast<size_t>(end - p) - want.size());
    p = end;
  }
  return fallback;
}

inline int double_number(const char *key, int fallback) {
  std::string value = double_setting(key, "");
  return value.empty() ? fallback : atoi(value.c_str());
}

// Every call the launcher makes leaves one line on stderr, in order with the
// launcher's own output.
#define TRACE(...)                                                                                 \
  do {                                                                                             \
    fprintf(stderr, "double: " __VA_ARGS__);                                                       \
    fputc('\n', stderr);                                                                           \
  } while (0)
