#pragma once
#include <QString>

#include "gui/widgets/fluent.h"

class QWidget;

namespace velmora {

// The widget kit's modal box with the title and message; where no box can be
// shown (no QApplication) the line "{title}: {message}" on standard output.
void show_message(QWidget* parent, const QString& title, const QString& message,
                  fluent::MessageKind kind = fluent::MessageKind::Plain);

}  // namespace velmora
