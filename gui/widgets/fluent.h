#pragma once
// The Fluent-style widget layer on Qt Widgets: its controls, its message box and its theme.

#include "gui/widgets/message_box.h"
#include "gui/widgets/theme.h"
#include "gui/widgets/widgets.h"
