/*
 * Writes the pairs one at a time, each as a separate update of the file, so the save as a whole is
 * not atomic.
 */
#include "settings/dialogs/SaveKeys.h"

#include "settings/dialogs/MessageBox.h"
#include "settings/Profile.h"

#include <QString>

#include <cerrno>
#include <system_error>

bool SaveKeys(QWidget* owner, const char* section, const KeyValues& keys)
{
    for (const auto& [key, value] : keys) {
        if (!profile::WriteString(section, key, value)) {
            // Taken before the message is built, as later calls may change errno.
            const std::string reason = std::generic_category().message(errno);
            ShowMessage(owner, QStringLiteral("The settings could not be saved to %1: %2")
                                   .arg(QString::fromUtf8(profile::kSettingsPath), QString::fromStdString(reason)));
            return false;
        }
    }
    return true;
}
