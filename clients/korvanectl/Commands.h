#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <CLI/CLI.hpp>

#include "Framing.h"

namespace korvanectl {

/// What the command line fills in for the request commands; each command reads its own part.
struct Arguments {
    std::vector<std::string> port_words;
    double linear_m_s = 0.0;
    double angular_rad_s = 0.0;
    double distance_m = 0.0;
    double distance_speed_m_s = 0.1;
    double angle_degrees = 0.0;
    double turn_speed_rad_s = 1.0;
};

/// One request command of korvanectl: its place on the command line, the request it sends
/// and the response it expects.
struct Command {
    /// The command group ("ir"), or empty for a top-level command.
    std::string group;
    std::string name;
    std::string description;
    /// Adds the command's own arguments; may be null.
    void (*add_arguments)(CLI::App& command, Arguments& arguments);
    /// Builds the request; throws std::invalid_argument for a value the daemon must not see.
    std::unique_ptr<google::protobuf::Message> (*build_request)(const Arguments& arguments);
    /// The type of request it sends; what answers it comes from the served-request table.
    const google::protobuf::Descriptor* request_type;
    /// Answered only once the robot has arrived, so the answer is not bounded by --timeout.
    bool motion;

    /// The response that answers the command's request when it succeeds.
    const google::protobuf::Descriptor* response_type() const;

    /// "ir read" or "positions".
    std::string full_name() const { return group.empty() ? name : group + " " + name; }
};

/// Every request command, in the order of the help text.
const std::vector<Command>& commands();

/// The command called `full_name`, or null.
const Command* find_command(const std::string& full_name);

using framing::make_request;

/// Power 0 on all four motor ports: what `stop` and an interrupted motion send.
std::unique_ptr<google::protobuf::Message> stop_request();

/// Power 0 on `ports` only: what ends `power` or `speed` given a time of its own.
std::unique_ptr<google::protobuf::Message> stop_request(const std::vector<unsigned>& ports);

/// The ports that `arguments` command, for a `power` or `speed` command line.
std::vector<unsigned> commanded_ports(const Arguments& arguments);

}  // namespace korvanectl
