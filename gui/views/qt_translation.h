#pragma once
// Qt's own texts (a line edit's menu, standard buttons, file dialogs) in
// Simplified Chinese, from the translation built into the launcher.

class QCoreApplication;

namespace velmora {

// Installs the translation for the application's lifetime; false if it could
// not be read, and Qt's texts then stay English.
bool install_qt_translation(QCoreApplication& app);

}  // namespace velmora
