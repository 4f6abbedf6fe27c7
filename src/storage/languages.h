#pragma once
// The recognition languages offered in the tray, in menu order, with the
// native name under which each is shown. "auto" is automatic detection.
#include <array>
#include <string>
#include <string_view>

namespace nalfor::storage {

struct Language {
  std::string_view code;  // as the Whisper engine knows it, or "auto"
  std::string_view english_name;
  std::string_view native_name;  // what menus and notifications show (UTF-8)
};

inline constexpr std::array<Language, 21> LANGUAGES{{
    {"en", "English", "English"},
    {"fr", "French", "Français"},
    {"zh", "Chinese", "中文"},
    {"es", "Spanish", "Español"},
    {"de", "German", "Deutsch"},
    {"ar", "Arabic", "العربية"},
    {"hi", "Hindi", "हिन्दी"},
    {"it", "Italian", "Italiano"},
    {"ja", "Japanese", "日本語"},
    {"ko", "Korean", "한국어"},
    {"pt", "Portuguese", "Português"},
    {"ru", "Russian", "Русский"},
    {"tr", "Turkish", "Türkçe"},
    {"nl", "Dutch", "Nederlands"},
    {"bn", "Bengali", "বাংলা"},
    {"id", "Indonesian", "Indonesian"},
    {"ur", "Urdu", "اردو"},
    {"vi", "Vietnamese", "Tiếng Việt"},
    {"bg", "Bulgarian", "Български"},
    {"pl", "Polish", "Polski"},
    {"auto", "Multi", "Multi (slower)"},
}};

// The favourites in effect while the "favorite_languages" setting is not a non-empty list.
inline constexpr std::array<std::string_view, 2> DEFAULT_FAVORITES{"en", "auto"};

// The native name of the language with exactly this code, or the code itself.
std::string language_display_name(std::string_view code);

}  // namespace nalfor::storage
