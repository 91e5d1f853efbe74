/*
 * Prints a control mode by name for gtest messages; a value outside the three enumerators shows
 * its number, so 7 gives ControlMode(7).
 */
#include "Printers.h"

void PrintTo(ClosedLoopMotorController::ControlMode mode, std::ostream* out) {
    switch (mode) {
        case ClosedLoopMotorController::NONE:
            *out << "NONE";
            return;
        case ClosedLoopMotorController::POWER:
            *out << "POWER";
            return;
        case ClosedLoopMotorController::SPEED:
            *out << "SPEED";
            return;
    }
    *out << "ControlMode(" << static_cast<int>(mode) << ")";
}
