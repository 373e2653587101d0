#include <cstdio>

#include "settings_manager.h"

int main() {
    SettingsManager settings_manager("settings.json");
    auto settings = settings_manager.load_settings();
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().c_str());
        return 1;
    }
    return 0;
}
