#pragma once
// Provisioning: where the main program lives, which version it has, and how it
// is installed, patched and kept current. Runs on the worker thread.

#include "provisioning/download_error.h"
#include "provisioning/full_download.h"
#include "provisioning/incremental_update.h"
#include "provisioning/provisioning_flow.h"
#include "provisioning/version_check.h"
