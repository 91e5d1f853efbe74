#pragma once

#include <ostream>

#include "ClosedLoopMotorController.h"

/// A control mode as its name: the enum's byte type would print it as a character ("\0").
void PrintTo(ClosedLoopMotorController::ControlMode mode, std::ostream* out);
