#pragma once

#include <expected>
#include <string>

#include "settings_record.h"

class wxWindow;

// What the notification-area icon needs of the object that owns it (the main frame), so that the icon
// does not depend on the main frame's own header.
class TrayOwner {
public:
    virtual ~TrayOwner() = default;
    // The window that parents the settings dialog.
    virtual wxWindow* dialog_parent() = 0;
    // The settings record in effect now.
    virtual SettingsRecord current_settings() const = 0;
    // Puts a confirmed record into effect.
    virtual void on_settings_changed(SettingsRecord new_settings) = 0;
    // Writes a record to the settings file.
    virtual std::expected<void, std::string> save_settings(const SettingsRecord& settings) = 0;
    // The close handler: takes the icon away and ends the program.
    virtual void on_close() = 0;
};
