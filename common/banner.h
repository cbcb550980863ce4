// The version banner that iotap and scrivo print with -V / --version.
// iotap passes each piece through its message catalogue; scrivo writes them
// untranslated, the two notices as fixed bytes.
#pragma once

inline constexpr char kVersion[] = "23.4";
// Formatted with the program name and kVersion.
inline constexpr char kBannerTitle[] = "%s (Corvex) %s\n";
inline constexpr char kBannerCopyright[] =
    "Copyright (C) 2026 the Corvex developers; all rights reserved.\n\n";
inline constexpr char kBannerWarranty[] =
    "Corvex comes with ABSOLUTELY NO WARRANTY.\n"
    "This is free software, and you are welcome to redistribute it under\n"
    "the terms of the GNU General Public License.\n"
    "For more information about these matters, see the files named COPYING.\n";
static_assert(sizeof kBannerWarranty - 1 == 226);
