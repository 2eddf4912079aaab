// SPDX-License-Identifier: MIT
#pragma once

#include "platform/ActivityManager.h"
#include "platform/Environment.h"
#include "platform/FileReader.h"
#include "platform/FileRevealer.h"
#include "platform/MainLoop.h"
#include "platform/PowerSource.h"
#include "platform/ProcessLauncher.h"
#include "platform/Sha256.h"
#include "platform/ThermalMonitor.h"
#include "platform/UserDirectories.h"
#include "platform/WorkerLocator.h"

#include <memory>

namespace oskel {

/// Everything the model reaches the operating system through. The references must outlive the model;
/// the main loop is shared because callbacks on other threads post through it after the model is gone.
struct Platform {
    std::shared_ptr<MainLoop> mainLoop;
    ProcessLauncher& launcher;
    PowerSource& power;
    ThermalMonitor& thermal;
    ActivityManager& activities;
    const Environment& environment;
    const UserDirectories& directories;
    FileReader& files;
    WorkerLocator& workerLocator;
    FileRevealer& revealer;
    const Sha256& sha256;
};

} // namespace oskel
