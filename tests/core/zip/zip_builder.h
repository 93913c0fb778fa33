#pragma once
// The shared ZIP builder, under the name the ZIP tests include.
#include "test_files.h"
