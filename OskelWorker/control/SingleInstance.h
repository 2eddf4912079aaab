// SPDX-License-Identifier: MIT
#pragma once

#include "control/ControlService.h"
#include "platform/Environment.h"

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>
#include <string>

namespace oskel {

/// One instance per user and session: the first launch owns the bus name, later launches hand over to it.
class SingleInstance {
public:
    enum class Decision {
        /// This launch owns the name: it builds its model and serves the control interface.
        own,
        /// The bus refused the name: the launch runs on its own, as it would without a bus.
        runAlone,
        /// Another instance holds the name: this launch exits with `exitCode`.
        exit,
    };
    struct Outcome {
        Decision decision = Decision::runAlone;
        int exitCode = 0;
        /// One line for the person, or empty.
        QString message;
        /// When a launch with a window meets the headless service: the service's properties, for the launch
        /// to show; otherwise empty.
        QVariantMap service;
    };

    /// Main thread, before the model exists; blocks for a few round trips to the bus. Asks for the name
    /// without queueing. When another instance holds it, checks that it serves `coordinator` and suits
    /// `front`, then asks it to raise its window with `platformData`.
    static Outcome claim(QDBusConnection& bus, ControlService::Front front, const std::string& coordinator,
                         const QVariantMap& platformData);

    /// Main thread; blocks for one round trip. The properties of the headless service when it holds the name,
    /// else empty; never has the bus start an instance.
    static QVariantMap runningService(QDBusConnection& bus);
    /// What a launch beside the headless service says, in one line.
    static QString besideServiceLine();

    /// The activation token a launcher handed this launch, as org.freedesktop.Application expects it.
    static QVariantMap platformData(const Environment& environment);
    /// The token to activate a window with, from the platform data of an activation; empty when none.
    static QString activationToken(const QVariantMap& platformData);
};

} // namespace oskel
