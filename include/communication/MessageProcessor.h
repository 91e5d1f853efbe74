#pragma once

#include <string>

#include <google/protobuf/message.h>

/// The one entry through which every request reaches the robot.
class MessageProcessor {
public:
    /// Dispatches one serialized request on the caller's thread by its header's type name and
    /// returns the response (never null; the caller deletes it). Unknown types and commands
    /// that throw a std::exception are answered with an unsuccessful GenericResponse.
    static google::protobuf::Message* process_message(const std::string& serializedMessage);

private:
    MessageProcessor() = delete;
};
