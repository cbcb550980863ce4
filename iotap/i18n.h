// Message catalogue access for the texts iotap writes to standard error.
// Captured data and headers never pass through here.
#pragma once

#include <libintl.h>
#include <locale.h>

inline constexpr char kTextDomain[] = "corvex";
inline constexpr char kLocaleDir[] = "/usr/share/locale";

// The catalogue template is extracted with the keywords "tr" and "tr_noop".
inline const char *tr(const char *msgid) {
  return dcgettext(nullptr, msgid, LC_MESSAGES);
}
// Marks a text translated later through tr().
constexpr const char *tr_noop(const char *msgid) {
  return msgid;
}
