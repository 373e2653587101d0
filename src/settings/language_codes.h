/*
 * Holds the fixed table of selectable recognition languages, pairing each tag with its display
 * name, and declares three lookups over it. The settings dialog fills its language list from the
 * names and maps a chosen name back to its tag, which becomes the settings record's "language"
 * value that the recognizer sends with each recording. language_name_for goes the other way when
 * the dialog presets its selection. Every view points into a string literal, so the views these
 * functions return stay valid for the whole run.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// The recognition languages the user can choose: language tag and display name, in the order the
// settings dialog lists them. Tags and display names are each unique.
struct LanguageCode {
    // Written as the settings record's "language" value. It is matched exactly against what a
    // record holds, so "en-us" would find no row.
    std::string_view tag;
    // What the language combo box shows. get_settings maps the picked text back to a row by exact
    // comparison, so two equal names would always resolve to the earlier row.
    std::string_view name;
};

// The array's size must equal the number of rows. Extra rows fail to compile, and too few would
// leave default-constructed rows that the list functions would also return. inline lets every
// translation unit share this one definition.
inline constexpr std::array<LanguageCode, 87> LANGUAGE_CODES = {{
    {"ar-SA", "Arabic (Saudi Arabia)"},
    {"bg-BG", "Bulgarian (Bulgaria)"},
    {"bn-BD", "Bengali (Bangladesh)"},
    {"bn-IN", "Bengali (India)"},
    {"ca-ES", "Catalan (Spain)"},
    {"cs-CZ", "Czech (Czech Republic)"},
    {"da-DK", "Danish (Denmark)"},
    {"de-DE", "German (Germany)"},
    {"el-GR", "Greek (Greece)"},
    {"en-AU", "English (Australia)"},
    {"en-CA", "English (Canada)"},
    {"en-GB", "English (United Kingdom)"},
    {"en-IN", "English (India)"},
    {"en-IE", "English (Ireland)"},
    {"en-NZ", "English (New Zealand)"},
    {"en-PH", "English (Philippines)"},
    {"en-ZA", "English (South Africa)"},
    {"en-US", "English (United States)"},
    {"es-AR", "Spanish (Argentina)"},
    {"es-BO", "Spanish (Bolivia)"},
    {"es-CL", "Spanish (Chile)"},
    {"es-CO", "Spanish (Colombia)"},
    {"es-CR", "Spanish (Costa Rica)"},
    {"es-DO", "Spanish (Dominican Republic)"},
    {"es-EC", "Spanish (Ecuador)"},
    {"es-ES", "Spanish (Spain)"},
    {"es-GT", "Spanish (Guatemala)"},
    {"es-HN", "Spanish (Honduras)"},
    {"es-MX", "Spanish (Mexico)"},
    {"es-NI", "Spanish (Nicaragua)"},
    {"es-PA", "Spanish (Panama)"},
    {"es-PY", "Spanish (Paraguay)"},
    {"es-PE", "Spanish (Peru)"},
    {"es-PR", "Spanish (Puerto Rico)"},
    {"es-SV", "Spanish (El Salvador)"},
    {"es-US", "Spanish (United States)"},
    {"es-UY", "Spanish (Uruguay)"},
    {"es-VE", "Spanish (Venezuela)"},
    {"et-EE", "Estonian (Estonia)"},
    {"fa-IR", "Persian (Iran)"},
    {"fi-FI", "Finnish (Finland)"},
    {"fil-PH", "Filipino (Philippines)"},
    {"fr-CA", "French (Canada)"},
    {"fr-FR", "French (France)"},
    {"gl-ES", "Galician (Spain)"},
    {"gu-IN", "Gujarati (India)"},
    {"he-IL", "Hebrew (Israel)"},
    {"hi-IN", "Hindi (India)"},
    {"hr-HR", "Croatian (Croatia)"},
    {"hu-HU", "Hungarian (Hungary)"},
    {"id-ID", "Indonesian (Indonesia)"},
    {"is-IS", "Icelandic (Iceland)"},
    {"it-IT", "Italian (Italy)"},
    {"ja-JP", "Japanese (Japan)"},
    {"jv-ID", "Javanese (Indonesia)"},
    {"kn-IN", "Kannada (India)"},
    {"ko-KR", "Korean (South Korea)"},
    {"lt-LT", "Lithuanian (Lithuania)"},
    {"lv-LV", "Latvian (Latvia)"},
    {"mk-MK", "Macedonian (North Macedonia)"},
    {"ml-IN", "Malayalam (India)"},
    {"mr-IN", "Marathi (India)"},
    {"ms-MY", "Malay (Malaysia)"},
    {"mt-MT", "Maltese (Malta)"},
    {"nl-NL", "Dutch (Netherlands)"},
    {"no-NO", "Norwegian (Norway)"},
    {"pl-PL", "Polish (Poland)"},
    {"pt-BR", "Portuguese (Brazil)"},
    {"pt-PT", "Portuguese (Portugal)"},
    {"ro-RO", "Romanian (Romania)"},
    {"ru-RU", "Russian (Russia)"},
    {"sk-SK", "Slovak (Slovakia)"},
    {"sl-SI", "Slovenian (Slovenia)"},
    {"sq-AL", "Albanian (Albania)"},
    {"sr-RS", "Serbian (Serbia)"},
    {"su-ID", "Sundanese (Indonesia)"},
    {"sv-SE", "Swedish (Sweden)"},
    {"sw-KE", "Swahili (Kenya)"},
    {"ta-IN", "Tamil (India)"},
    {"te-IN", "Telugu (India)"},
    {"th-TH", "Thai (Thailand)"},
    {"tr-TR", "Turkish (Turkey)"},
    {"uk-UA", "Ukrainian (Ukraine)"},
    {"ur-PK", "Urdu (Pakistan)"},
    {"vi-VN", "Vietnamese (Vietnam)"},
    {"zh-CN", "Chinese (Simplified, China)"},
    {"zh-TW", "Chinese (Traditional, Taiwan)"},
}};

// The tags, in table order.
std::vector<std::string_view> language_tags();

// The display names, in table order.
std::vector<std::string_view> language_names();

// The display name of a tag; the lookup is exact and case-sensitive.
std::optional<std::string_view> language_name_for(std::string_view tag);
