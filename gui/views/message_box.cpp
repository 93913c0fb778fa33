/*
 * Shows a message in a modal box or, without a QApplication, prints it to standard output.
 */
#include "gui/views/message_box.h"

#include <QApplication>
#include <iostream>

#include "gui/widgets/fluent.h"

namespace velmora {

void show_message(QWidget* parent, const QString& title, const QString& message, fluent::MessageKind kind) {
    // The cast gives null for no instance and for a plain QCoreApplication.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        fluent::MessageBox box(title, message, parent, kind);
        box.exec();
        return;
    }
    std::cout << title.toStdString() << ": " << message.toStdString() << std::endl;
}

}  // namespace velmora
