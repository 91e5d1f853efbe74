#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/message.h>

#include "Korvane.pb.h"

namespace korvanectl {

/// The daemon answered with an unsuccessful status; `response` is that answer.
class RequestFailed : public std::runtime_error {
public:
    explicit RequestFailed(const Korvane::GenericResponse& response)
        : std::runtime_error(response.status().error_message()), response(response) {}
    Korvane::GenericResponse response;
};

/// The daemon answered with something that is not the expected response.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Decodes a response body as a message of `type`, after checking its status and its type
/// name. Throws RequestFailed for an unsuccessful status and ProtocolError for anything else
/// that is not the expected response.
std::unique_ptr<google::protobuf::Message> decode_response(const std::string& body,
                                                           const google::protobuf::Descriptor* type);

/// One line of JSON with every field, defaults included, under the schema's field names.
std::string to_json(const google::protobuf::Message& message);

/// Human-readable lines for a data response; nothing for a plain acknowledgement.
std::string to_text(const google::protobuf::Message& message);

/// The lines of to_text on one line, separated by ", ", for a stream of samples.
std::string to_line(const google::protobuf::Message& message);

}  // namespace korvanectl
